// The shell's own view of a launch, for pavrin's GNOME Shell test, on the session bus at
// /org/pavrin/LaunchProbe of the shell's connection (name org.gnome.Shell):
// - Now() is the shell's monotonic time in ms, which the events are stamped with;
// - Events() is every startup sequence added, completed or removed, every window created and its
//   first frame, every change of focus, every click and every hiding of the overview, in order;
// - Windows() is each window as the shell sees it now: its app (from the window tracker), its
//   title, its class and whether it has focus;
// - Click(app) presses and releases the first button of a virtual pointer over the app's icon in
//   the overview's dash, as a user's click does, so that the launch carries the click's time.
//   It answers false while the overview or the icon is not there yet; the caller asks again.
const { Clutter, Gio, GLib, Shell } = imports.gi;
const Main = imports.ui.main;

const INTERFACE = `
<node>
  <interface name="org.pavrin.LaunchProbe">
    <method name="Now"><arg type="d" direction="out"/></method>
    <method name="Events"><arg type="s" direction="out"/></method>
    <method name="Windows"><arg type="s" direction="out"/></method>
    <method name="Click">
      <arg type="s" direction="in" name="app"/>
      <arg type="b" direction="out"/>
    </method>
  </interface>
</node>`;

function now() {
    return GLib.get_monotonic_time() / 1000;
}

function describeWindow(window) {
    const app = Shell.WindowTracker.get_default().get_window_app(window);
    return {
        id: window.get_id(),
        title: window.get_title(),
        wm_class: window.get_wm_class(),
        wm_class_instance: window.get_wm_class_instance(),
        startup_id: window.get_startup_id(),
        pid: window.get_pid(),
        app: app ? app.get_id() : null,
        focus: global.display.focus_window === window,
    };
}

function describeSequence(sequence) {
    return {
        id: sequence.get_id(),
        name: sequence.get_name(),
        app: sequence.get_application_id(),
        wmclass: sequence.get_wmclass(),
        completed: sequence.get_completed(),
    };
}

class LaunchProbe {
    enable() {
        this._events = [];
        this._signals = [];
        // A sequence is completed (its feedback ends) and then dropped (listed no more), at
        // once on X11, later for a Wayland activation token, at the latest at mutter's timeout.
        const tracker = Shell.WindowTracker.get_default();
        this._connect(tracker, 'startup-sequence-changed', (_, sequence) => this._record('sequence', {
            ...describeSequence(sequence),
            listed: tracker.get_startup_sequences().includes(sequence),
        }));
        this._connect(global.display, 'window-created', (_, window) => this._windowCreated(window));
        this._connect(global.display, 'notify::focus-window', () => {
            const focus = global.display.focus_window;
            this._record('focus', { window: focus ? focus.get_id() : null });
        });
        // A click on an icon hides the overview; the next click waits for that.
        this._connect(Main.overview, 'hidden', () => this._record('overview-hidden', {}));
        this._pointer = Clutter.get_default_backend().get_default_seat()
            .create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
        this._dbus = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._dbus.export(Gio.DBus.session, '/org/pavrin/LaunchProbe');
    }

    disable() {
        this._dbus.unexport();
        for (const [object, id] of this._signals)
            object.disconnect(id);
        this._signals = [];
        this._pointer = null;
    }

    _connect(object, signal, handler) {
        this._signals.push([object, object.connect(signal, handler)]);
    }

    _record(kind, details) {
        this._events.push({ kind, time: now(), ...details });
    }

    // The actor exists once the window is created; its first frame is the one a user first sees.
    _windowCreated(window) {
        this._record('window', describeWindow(window));
        const actor = window.get_compositor_private();
        if (!actor) {
            this._record('no-actor', { window: window.get_id() });
            return;
        }
        const id = actor.connect('first-frame', () => {
            actor.disconnect(id);
            this._record('first-frame', { window: window.get_id() });
        });
    }

    Now() {
        return now();
    }

    Events() {
        return JSON.stringify(this._events);
    }

    Windows() {
        return JSON.stringify(global.display.list_all_windows().map(describeWindow));
    }

    Click(appId) {
        // Until the startup animation is over, a pane over the stage takes every click.
        if (Main.layoutManager._startingUp)
            return false;
        if (!Main.overview.visible || Main.overview.animationInProgress) {
            Main.overview.show();
            return false;
        }
        const icon = Main.overview.dash._box.get_children()
            .map(item => item.child)
            .find(child => child?.app?.get_id() === appId);
        if (!icon || !icon.mapped || icon.get_transformed_size()[0] === 0)
            return false;
        const [x, y] = icon.get_transformed_position();
        const [width, height] = icon.get_transformed_size();
        this._pointer.notify_absolute_motion(GLib.get_monotonic_time(), x + width / 2, y + height / 2);
        // Pressed once the pointer is over the icon, as a hand does.
        GLib.timeout_add(GLib.PRIORITY_DEFAULT, 150, () => {
            this._pointer.notify_button(GLib.get_monotonic_time(), Clutter.BUTTON_PRIMARY,
                Clutter.ButtonState.PRESSED);
            this._pointer.notify_button(GLib.get_monotonic_time(), Clutter.BUTTON_PRIMARY,
                Clutter.ButtonState.RELEASED);
            this._record('click', { app: appId });
            return GLib.SOURCE_REMOVE;
        });
        return true;
    }
}

function init() {
    return new LaunchProbe();
}

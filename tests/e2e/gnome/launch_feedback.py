#!/usr/bin/env python3
"""What GNOME Shell shows while pavrin starts from a click on its icon, and after.

Runs Debian's GNOME Shell headless, an X11 session (gnome-shell --x11 on Xvfb) and a Wayland one
(gnome-shell --headless --wayland), with a scratch home holding pavrin's entries, two control
entries and a small extension of the shell's, the probe (probe/extension.js). The probe records
what the shell itself sees (its startup sequences as they are added and removed, each window's
creation and first frame, the focus) and clicks an entry's icon in the overview's dash with a
virtual pointer, a real input event whose time the launch carries, as a user's click does. The
launcher starts Debian's Chromium through a wrapper that keeps it on a loopback HTTPS stand-in.

In each session, in this order:
- the control that lingers: an entry with StartupNotify=true whose program maps no window; its
  sequence must still be there 2 s after the next control's first frame, so that the probe is
  seen to see a sequence that outlives a window;
- the control that ends: zenity, whose sequence must end within 2 s of its window's first frame;
- pavrin with the browser not running, then pavrin with the browser already running with a
  window of its own: every sequence of pavrin's entries that the click started has ended within
  2 s of the app window's first frame (or none started), the app window has the focus, and the
  shell gives it pavrin's main entry.
A sequence is the shell's launch feedback while it is not completed: the busy pointer, and the
app counted as starting. It prints every figure that it reads, when each sequence ended measured
from the window's first frame, and the browser's own activation tokens apart, which are sequences
without an application that the browser asks for itself on Wayland.

Where it may, it runs in a network namespace of its own with loopback alone. Without a tool it
exits 77, which CTest reports as skipped.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from checks import (StandIn, chromium_on_loopback, end_group, facts, fail,  # noqa: E402
                    make_certificate, need_declared, wait_for, write_browser_wrapper)

IN_NAMESPACE = "PAVRIN_GNOME_IN_NAMESPACE"
HERE = os.path.dirname(os.path.abspath(__file__))
PROBE_UUID = "launch-probe@pavrin.test"
PROBE = ("--dest=org.gnome.Shell", "/org/pavrin/LaunchProbe")
# How long after a window's first frame the launch feedback may last.
FEEDBACK_MS = 2000
# The controls' entries: one whose program maps no window, one whose window ends its sequence.
LINGERS = "pavrin-control-lingers.desktop"
ENDS = "pavrin-control-ends.desktop"
CONTROLS = {
    LINGERS: "Name=Lingers\nExec=sleep 30\n",
    ENDS: "Name=Ends\nExec=zenity --info --text=ready\n",
}


def write_home(home, entry_dir, entries):
    """The scratch home: pavrin's entries and the controls where menus find them, the probe
    installed and enabled, and every entry pinned to the dash, as the shell's settings in a key
    file."""
    applications = os.path.join(home, ".local/share/applications")
    os.makedirs(applications)
    for entry in entries:
        shutil.copy(os.path.join(entry_dir, entry), applications)
    for entry, keys in CONTROLS.items():
        with open(os.path.join(applications, entry), "w", encoding="utf-8") as out:
            out.write(f"[Desktop Entry]\nType=Application\n{keys}StartupNotify=true\n")
    extension = os.path.join(home, ".local/share/gnome-shell/extensions", PROBE_UUID)
    shutil.copytree(os.path.join(HERE, "probe"), extension)
    settings = os.path.join(home, ".config/glib-2.0/settings")
    os.makedirs(settings)
    pinned = ", ".join(f"'{entry}'" for entry in (entries[0], *CONTROLS))
    with open(os.path.join(settings, "keyfile"), "w", encoding="utf-8") as out:
        out.write(f"[org/gnome/shell]\nenabled-extensions=['{PROBE_UUID}']\n"
                  f"favorite-apps=[{pinned}]\nwelcome-dialog-last-shown-version='999'\n")


def start_bus(env, name, log):
    """A bus of the session's kind in env's runtime directory, in a process group of its own: the
    shell's session bus, and a private stand-in for the system bus, where the shell finds no
    login manager and goes on without one. The services that it starts get env, and so keep
    to the scratch home."""
    path = os.path.join(env["XDG_RUNTIME_DIR"], name)
    bus = subprocess.Popen(["dbus-daemon", "--session", f"--address=unix:path={path}",
                            "--nofork", "--nopidfile", "--nosyslog"], env=env,
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                           start_new_session=True)
    wait_for(f"the bus {name}", lambda: os.path.exists(path), 30)
    return bus, f"unix:path={path}"


def start_xvfb(log):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                               "1280x800x24", "-nolisten", "tcp"], pass_fds=[write_end],
                              stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as ready:
        number = ready.readline().strip()
    if not number:
        fail("Xvfb did not start")
    return server, ":" + number.decode()


class Session:
    """GNOME Shell of one kind, "x11" or "wayland", with the probe, and what it started."""

    def __init__(self, kind, work, bin_dir):
        self.kind = kind
        self.shell = None
        self.home = os.path.join(work, "home")
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        self.log = open(os.path.join(work, f"{kind}.log"), "wb")
        self.groups = []
        self.env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8",
                    "TMPDIR": os.path.join(work, "tmp"), "XDG_RUNTIME_DIR": runtime,
                    "XDG_CONFIG_HOME": f"{self.home}/.config",
                    "XDG_CACHE_HOME": f"{self.home}/.cache",
                    "XDG_DATA_HOME": f"{self.home}/.local/share", "XDG_DATA_DIRS": "/usr/share",
                    "XDG_SESSION_TYPE": kind, "GSETTINGS_BACKEND": "keyfile",
                    "BROWSER": "should-not-reach-the-browser"}
        try:
            self.start()
        except BaseException:
            self.stop()
            raise

    def start(self):
        """The buses, the X server for an X11 session, and the shell, once the probe answers."""
        system_bus, system_address = start_bus(self.env, "system_bus", self.log)
        self.groups.append(system_bus)
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = system_address
        session_bus, session_address = start_bus(self.env, "bus", self.log)
        self.groups.append(session_bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = session_address
        if self.kind == "x11":
            xvfb, display = start_xvfb(self.log)
            self.groups.append(xvfb)
            self.env["DISPLAY"] = display
            shell = ["gnome-shell", "--x11", "--replace", "--sm-disable"]
        else:
            # Chromium, zenity and the shell speak Wayland; no Xwayland is wanted.
            self.env["WAYLAND_DISPLAY"] = "wayland-pavrin"
            shell = ["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                     "1280x800", "--wayland-display", "wayland-pavrin"]
        # Its own process group, which the programs that it launches stay in.
        self.shell = subprocess.Popen(shell, env=self.env, stdin=subprocess.DEVNULL,
                                      stdout=self.log, stderr=self.log, start_new_session=True)
        self.groups.append(self.shell)
        wait_for("GNOME Shell and its probe", self.probe_ready, 90)

    def call(self, method, *args):
        """The probe's answer, as the text dbus-send prints it."""
        if self.shell is None or self.shell.poll() is not None:
            fail("gnome-shell has ended")
        done = subprocess.run(["dbus-send", "--session", "--print-reply=literal", *PROBE,
                               f"org.pavrin.LaunchProbe.{method}", *args],
                              env=self.env, capture_output=True, text=True, timeout=30)
        return done.stdout.strip() if done.returncode == 0 else None

    def probe_ready(self):
        return self.call("Events") is not None

    def events(self):
        return json.loads(self.call("Events"))

    def windows(self):
        return json.loads(self.call("Windows"))

    def now(self):
        """The shell's time, as the probe stamps its events."""
        return float(self.call("Now").split()[-1])

    def click(self, entry):
        """Clicks the entry's icon in the dash, once it is shown; returns the click's time."""
        before = self.now()
        wait_for(f"the icon of {entry} in the dash",
                 lambda: self.call("Click", f"string:{entry}") == "boolean true", 60)
        clicked = wait_for(f"the click on {entry}", lambda: next(
            (event["time"] for event in self.events() if event["kind"] == "click"
             and event["app"] == entry and event["time"] > before), None), 10)
        # The launch hides the overview, which the next click shows again.
        wait_for("the overview to hide after the click", lambda: any(
            event["kind"] == "overview-hidden" and event["time"] > clicked
            for event in self.events()), 30)
        return clicked

    def stop(self):
        for process in reversed(self.groups):
            end_group(process)
        self.log.close()


def new_window(session, since, matches):
    """The first window created after since that matches, once it has shown its first frame:
    the window as the shell sees it now, and the time of its first frame."""
    def found():
        events = session.events()
        created = [event["id"] for event in events
                   if event["kind"] == "window" and event["time"] >= since]
        framed = {event["window"]: event["time"] for event in events
                  if event["kind"] == "first-frame"}
        for window in session.windows():
            if window["id"] in created and window["id"] in framed and matches(window):
                return window, framed[window["id"]]
        return None
    return wait_for("a new window", found, 90)


def sequences_since(session, since):
    """Each startup sequence added after since: its application, when it was added, and when it
    ended (None while it goes on). It ends where it is completed, which ends the shell's feedback
    for it, or where the shell drops it, as at its timeout."""
    found, earlier = {}, set()
    for event in session.events():
        if event["kind"] != "sequence" or event["id"] in earlier:
            continue
        if event["time"] < since and event["id"] not in found:
            earlier.add(event["id"])
            continue
        sequence = found.setdefault(event["id"], {"app": os.path.basename(event["app"] or ""),
                                                  "added": event["time"], "ended": None})
        if sequence["ended"] is None and (event["completed"] or not event["listed"]):
            sequence["ended"] = event["time"]
    return list(found.values())


def feedback_after(sequences, first_frame):
    """How long after first_frame the feedback of these sequences lasted, in ms (0 where it ended
    before), or None where one was still there when it was read."""
    if any(sequence["ended"] is None for sequence in sequences):
        return None
    return max([sequence["ended"] - first_frame for sequence in sequences] + [0])


def wait_past(session, moment):
    """Waits until the shell's clock is past moment."""
    wait_for("the shell's clock", lambda: session.now() > moment, 30)


def describe(sequences, first_frame):
    return ", ".join(f"{s['app'] or 'no application'} added {s['added'] - first_frame:+.0f} ms, "
                     + ("still going on" if s["ended"] is None
                        else f"ended {s['ended'] - first_frame:+.0f} ms")
                     for s in sequences) or "no sequence"


def check_controls(session):
    """The probe sees a sequence that outlives the window and one that ends with it."""
    lingers_click = session.click(LINGERS)
    ends_click = session.click(ENDS)
    zenity, first_frame = new_window(session, ends_click, lambda window: True)
    wait_past(session, first_frame + FEEDBACK_MS)
    lingering = sequences_since(session, lingers_click)
    lingering = [sequence for sequence in lingering if sequence["added"] < ends_click]
    ending = sequences_since(session, ends_click)
    print(f"{session.kind}: control without a window: {describe(lingering, first_frame)}")
    print(f"{session.kind}: control zenity: {describe(ending, first_frame)}")
    if not lingering or feedback_after(lingering, first_frame) is not None:
        fail(f"{session.kind}: the probe saw no sequence that lingers for a program without a "
             "window")
    after = feedback_after(ending, first_frame)
    if not ending or after is None or after > FEEDBACK_MS:
        fail(f"{session.kind}: the probe saw no sequence of zenity's that ended with its window")
    os.kill(zenity["pid"], signal.SIGTERM)


def check_pavrin(session, case, entries):
    """Clicks pavrin's icon; its app window is in front and given pavrin's main entry, and the
    feedback of pavrin's entries ends with it. The browser's own activation tokens, sequences
    without an application, are shown apart: they are not the entry's to end."""
    click = session.click(entries[0])
    window, first_frame = new_window(session, click, lambda found: found["title"] == "Pavrin")
    wait_past(session, first_frame + FEEDBACK_MS)
    sequences = sequences_since(session, click)
    ours = [sequence for sequence in sequences if sequence["app"] in entries]
    browsers = [sequence for sequence in sequences if sequence not in ours]
    window = next(found for found in session.windows() if found["id"] == window["id"])
    print(f"{session.kind}, {case}: first frame {first_frame - click:.0f} ms after the click; "
          f"feedback of pavrin's entries: {describe(ours, first_frame)}; the browser's own: "
          f"{describe(browsers, first_frame)}; the window's app {window['app']}, "
          f"focus {window['focus']}")
    after = feedback_after(ours, first_frame)
    if after is None or after > FEEDBACK_MS:
        fail(f"{session.kind}, {case}: the launch feedback outlasted the app window by more than "
             f"{FEEDBACK_MS} ms")
    if not window["focus"]:
        fail(f"{session.kind}, {case}: the app window does not have the focus")
    if window["app"] != entries[0]:
        fail(f"{session.kind}, {case}: the shell gave the app window {window['app']}, "
             f"not {entries[0]}")


def browser_pid(profile):
    """The running browser's process, which Chromium names in its profile's lock."""
    try:
        return int(os.readlink(os.path.join(profile, "SingletonLock")).rsplit("-", 1)[1])
    except (FileNotFoundError, ValueError, IndexError):
        return None


def end_browser(profile):
    pid = wait_for("the browser's lock", lambda: browser_pid(profile), 30)
    os.kill(pid, signal.SIGTERM)
    wait_for("the browser to end", lambda: not os.path.exists(f"/proc/{pid}"), 30)


def run_session(kind, work, bin_dir, entries):
    session = Session(kind, work, bin_dir)
    browser = None
    try:
        check_controls(session)
        profile = os.path.join(work, "profile")
        check_pavrin(session, "the browser not running", entries)
        end_browser(profile)
        since = session.now()
        browser = subprocess.Popen(["google-chrome", "about:blank"], env=session.env,
                                   stdin=subprocess.DEVNULL, stdout=session.log,
                                   stderr=session.log, start_new_session=True)
        new_window(session, since, lambda found: True)
        check_pavrin(session, "the browser running", entries)
    except SystemExit:
        # What the shell saw, for the failure above.
        if session.shell.poll() is None:
            print(f"--- what the probe saw\n{session.call('Events')}\n{session.call('Windows')}")
        raise
    finally:
        if browser is not None:
            end_group(browser, signal.SIGKILL)
        session.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pavrin", required=True)
    parser.add_argument("--sessions", nargs="+", choices=("x11", "wayland"),
                        default=("x11", "wayland"))
    args = parser.parse_args()

    need_declared()
    build = facts()
    app_url = build["app_url"]
    entry_dir = os.path.join(build["build_dir"], "data")
    entries = build["desktop_ids"].split()
    chromium = chromium_on_loopback(IN_NAMESPACE)

    host = urllib.parse.urlsplit(app_url).hostname
    app_path = urllib.parse.urlsplit(app_url).path
    for kind in args.sessions:
        work = tempfile.mkdtemp(prefix=f"pavrin-gnome-{kind}-")
        passed = False
        server = None
        try:
            key, cert, spki = make_certificate(work, host)
            server = StandIn(app_path, key, cert)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            bin_dir = os.path.join(work, "bin")
            os.mkdir(bin_dir)
            switches = ("--ozone-platform=wayland",) if kind == "wayland" else ()
            write_browser_wrapper(bin_dir, chromium, work, host, server.server_address[1], spki,
                                  switches)
            os.symlink(os.path.abspath(args.pavrin), os.path.join(bin_dir, "pavrin"))
            for path in ("tmp", "profile"):
                os.mkdir(os.path.join(work, path), 0o700)
            write_home(os.path.join(work, "home"), entry_dir, entries)
            run_session(kind, work, bin_dir, entries)
            passed = True
        finally:
            if server is not None:
                server.shutdown()
            if not passed:
                with open(os.path.join(work, f"{kind}.log"), encoding="utf-8",
                          errors="replace") as log:
                    print(f"--- {kind}.log\n{log.read()[-6000:]}")
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The launcher against a real Chromium, under Xvfb (X11) or a headless sway (Wayland).

A loopback HTTPS stand-in serves the application's page, whose script calls back to it; a wrapper
named google-chrome on the launcher's search path runs the real Chromium with test-only switches
and then the launcher's own argument unchanged. The test asserts that the page and its call-back
arrive, that an app window appears that the desktop entry matches (on X11 its WM_CLASS instance is
the entry's StartupWMClass, on Wayland its app_id is the entry's file name without ".desktop"),
that the launcher waits while the window is open, and that it ends with status 0 and has printed
nothing once the browser is closed. It saves a screenshot of the screen.

sway refuses to run as root, so where the test runs as root the compositor, the launcher and the
browser run as the unprivileged user nobody. Everything they need, a copy of the launcher
included, then lies in a work directory that nobody can reach: in TMPDIR, or in /tmp where
TMPDIR lies in a folder that nobody may not enter.

Where it may, it runs in a network namespace of its own with loopback alone, so nothing it starts
can reach past loopback; elsewhere the browser's host rules send every other name nowhere.
A missing tool makes it exit 77, which CTest reports as skipped.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from checks import (StandIn, can_become, chromium_on_loopback, end_group, facts, fail,
                    make_certificate, need_declared, skip, stop, wait_for, write_browser_wrapper)

NOBODY = {"user": 65534, "group": 65534, "extra_groups": []}
IN_NAMESPACE = "PAVRIN_E2E_IN_NAMESPACE"

def desktop_id(entry):
    """The entry's desktop ID, which Wayland docks match against a window's app_id."""
    return os.path.basename(entry).removesuffix(".desktop")


def desktop_entry_wm_class(entry):
    with open(entry, encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("StartupWMClass="):
                return line.strip().split("=", 1)[1]
    fail(f"{entry} has no StartupWMClass")
    return None


class X11:
    """Xvfb, the windows on it by their WM_CLASS instance, and its screen."""

    BROWSER_SWITCHES = ()

    @staticmethod
    def drops_to_nobody():
        return False

    def __init__(self, work, entry):
        self.wm_class = desktop_entry_wm_class(entry)
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
             "-nolisten", "tcp"], pass_fds=[write_end], stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(work, "xvfb.log"), "wb"))
        os.close(write_end)
        ready = b""
        deadline = time.monotonic() + 30
        while not ready.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            ready += chunk
        os.close(read_end)
        if not ready.strip():
            self.server.kill()
            fail("Xvfb did not start")
        self.display = ":" + ready.decode().strip()
        self.env = {"DISPLAY": self.display}
        self.user = {}

    def stop(self):
        stop(self.server)

    def app_window(self):
        """The app window, once it is shown: its WM_CLASS and its title."""
        out = subprocess.run(["xdotool", "search", "--classname", f"^{re.escape(self.wm_class)}$"],
                             env=dict(os.environ, DISPLAY=self.display), capture_output=True,
                             text=True, timeout=10).stdout
        shown = [window for window in out.split() if self.viewable(window)]
        if not shown:
            return None
        found, title = self.window_class(shown[0])
        if found is None or found[0] != self.wm_class:
            fail(f"the window's WM_CLASS is {found}, not instance {self.wm_class}")
        return f"WM_CLASS {found}", title

    def window_class(self, window):
        out = subprocess.run(["xprop", "-display", self.display, "-id", window, "WM_CLASS",
                              "WM_NAME"], capture_output=True, text=True, timeout=10).stdout
        found = re.search(r'WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"', out)
        name = re.search(r'WM_NAME\([A-Z0-9_]+\) = "([^"]*)"', out)
        return (found.groups() if found else None), (name.group(1) if name else "")

    def viewable(self, window):
        out = subprocess.run(["xwininfo", "-display", self.display, "-id", window],
                             capture_output=True, text=True, timeout=10).stdout
        return "IsViewable" in out

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True,
                       timeout=30)


class Wayland:
    """sway on its headless backend, the windows on it by their app_id, and its screen."""

    # Chromium picks X11 unless told otherwise; as nobody it has no usable sandbox here.
    BROWSER_SWITCHES = ("--ozone-platform=wayland", "--no-sandbox")

    @staticmethod
    def drops_to_nobody():
        return os.geteuid() == 0

    def __init__(self, work, entry):
        self.app_id = desktop_id(entry)
        self.work = work
        # sway refuses root; the launcher and the browser then run as nobody too, to reach it.
        self.user = NOBODY if self.drops_to_nobody() else {}
        self.runtime = os.path.join(work, "runtime")
        os.mkdir(self.runtime, 0o700)
        config = os.path.join(work, "sway.config")
        with open(config, "w", encoding="utf-8") as lines:
            lines.write("xwayland disable\noutput HEADLESS-1 resolution 1280x800\n")
        if self.user:
            for path in (work, self.runtime):
                os.chown(path, self.user["user"], self.user["group"])
            os.chmod(config, 0o644)
        self.base_env = {"PATH": "/usr/bin:/bin", "HOME": work, "XDG_RUNTIME_DIR": self.runtime}
        self.server = subprocess.Popen(
            ["sway", "--config", config],
            env=dict(self.base_env, WLR_BACKENDS="headless", WLR_RENDERER="pixman",
                     WLR_LIBINPUT_NO_DEVICES="1"),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(work, "sway.log"), "wb"), **self.user)
        socket = wait_for("sway's sockets", self.sockets, 30)
        self.env = {"WAYLAND_DISPLAY": socket[0], "XDG_RUNTIME_DIR": self.runtime}
        self.ipc = socket[1]

    def sockets(self):
        if self.server.poll() is not None:
            fail(f"sway ended with {self.server.returncode}; see {self.work}/sway.log")
        names = os.listdir(self.runtime)
        display = [name for name in names if re.fullmatch(r"wayland-\d+", name)]
        ipc = [name for name in names if name.startswith("sway-ipc.")]
        return (display[0], os.path.join(self.runtime, ipc[0])) if display and ipc else None

    def stop(self):
        stop(self.server)

    def as_user(self, argv, **kwargs):
        return subprocess.run(argv, env=dict(self.base_env, **self.env, SWAYSOCK=self.ipc),
                              timeout=30, **self.user, **kwargs)

    def app_window(self):
        """The app window, once it is shown: its app_id and its title."""
        tree = json.loads(self.as_user(["swaymsg", "-t", "get_tree", "--raw"],
                                       capture_output=True, text=True, check=True).stdout)
        views = []
        pending = [tree]
        while pending:
            node = pending.pop()
            pending += node.get("nodes", []) + node.get("floating_nodes", [])
            if node.get("app_id") is not None or node.get("window_properties"):
                views.append(node)
        if not views:
            return None
        if views[0].get("app_id") != self.app_id:
            fail(f"the window's app_id is {views[0].get('app_id')!r}, not {self.app_id!r}")
        return f"app_id {views[0]['app_id']!r}", views[0].get("name") or ""

    def screenshot(self, path):
        shot = os.path.join(self.work, "screen.png")
        self.as_user(["grim", shot], check=True)
        shutil.copyfile(shot, path)


BACKENDS = {"x11": X11, "wayland": Wayland}


def reachable_by_nobody(path):
    """Whether nobody may search the directory at path: a child with nobody's identity tries."""
    return subprocess.run(["test", "-x", path], timeout=10, **NOBODY).returncode == 0


def show_logs(work):
    """The display server's and the compositor's logs, before the work directory goes."""
    for name in ("xvfb.log", "sway.log"):
        path = os.path.join(work, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as log:
                print(f"--- {name}\n{log.read()[-4000:]}")


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="utf-8") as listed:
            return [int(child) for child in listed.read().split()]
    except FileNotFoundError:
        return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pavrin", required=True)
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--backend", choices=BACKENDS, default="x11")
    args = parser.parse_args()
    backend_type = BACKENDS[args.backend]
    need_declared()
    build = facts()
    app_url = build["app_url"]
    desktop_entry = os.path.join(build["build_dir"], "data", build["desktop_id"])

    chromium = chromium_on_loopback(IN_NAMESPACE)

    host = urllib.parse.urlsplit(app_url).hostname
    drops = backend_type.drops_to_nobody()
    if drops and not can_become(NOBODY["user"]):
        skip("as root it runs sway as nobody, whom this root cannot become (a user namespace that "
             "maps no other user)")
    base = tempfile.gettempdir()
    if drops and not reachable_by_nobody(base):
        base = "/tmp"
        if not reachable_by_nobody(base):
            skip("as root it runs sway as nobody, who can reach neither TMPDIR nor /tmp")
    work = tempfile.mkdtemp(prefix="pavrin-e2e-", dir=base)
    backend = None
    launcher = None
    server = None
    passed = False
    try:
        key, cert, spki = make_certificate(work, host)
        app_path = urllib.parse.urlsplit(app_url).path
        server = StandIn(app_path, key, cert)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        port = server.server_address[1]

        backend = backend_type(work, desktop_entry)
        bin_dir = os.path.join(work, "bin")
        os.mkdir(bin_dir)
        os.chmod(bin_dir, 0o755)  # whatever the umask, for nobody to search
        write_browser_wrapper(bin_dir, chromium, work, host, port, spki, backend.BROWSER_SWITCHES)
        pavrin = args.pavrin
        if backend.user:
            # The build tree may lie where nobody cannot reach it.
            pavrin = os.path.join(bin_dir, "pavrin")
            shutil.copy(args.pavrin, pavrin)
            os.chmod(pavrin, 0o755)
        # The browser's home, profile and temporary files, all in the work directory.
        home, temporary = os.path.join(work, "home"), os.path.join(work, "tmp")
        for path in (home, temporary, os.path.join(work, "profile")):
            os.mkdir(path, 0o700)
            if backend.user:
                os.chown(path, backend.user["user"], backend.user["group"])
        env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8",
               "TMPDIR": temporary, "XDG_CONFIG_HOME": f"{home}/.config",
               "XDG_CACHE_HOME": f"{home}/.cache", "BROWSER": "should-not-reach-the-browser",
               **backend.env}

        # Its own process group: the browser's processes stay in it, so that all can be ended.
        launcher = subprocess.Popen([pavrin], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    start_new_session=True, **backend.user)

        wait_for("the page request", lambda: app_path in server.received(), 90)
        callback = wait_for("the page's call-back", lambda: [
            path for path in server.received() if path.startswith(app_path + "callback?")], 60)
        called_from = urllib.parse.parse_qs(urllib.parse.urlsplit(callback[0]).query)["from"][0]
        if called_from != app_url:
            fail(f"the page ran at {called_from}, not at {app_url}")

        # An app window is titled by its page alone; a tabbed window adds the browser's name.
        window = wait_for("an app window titled by its page", lambda: (
            lambda found: found if found and found[1] == "Pavrin" else None)(backend.app_window()),
            60)
        print(f"app window: {window[0]}, title {window[1]!r}")
        if launcher.poll() is not None:
            fail(f"the launcher ended ({launcher.returncode}) while its browser's window was open")

        time.sleep(1)  # let the compositor put the page's last frame on the screen
        os.makedirs(os.path.dirname(args.screenshot), exist_ok=True)
        backend.screenshot(args.screenshot)
        print(f"screenshot: {args.screenshot}")

        # Close the browser as a session would: the launcher's child is asked to end.
        for browser in children(launcher.pid):
            os.kill(browser, signal.SIGTERM)
        try:
            out, err = launcher.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            fail("the launcher did not end after its browser was closed")
        if launcher.returncode != 0:
            fail(f"the launcher ended with status {launcher.returncode}")
        if out or err:
            fail(f"the launcher printed {out!r} and {err!r}")
        print("the launcher waited for the browser, ended with 0 and printed nothing")
        passed = True
        return 0
    finally:
        if launcher is not None:
            end_group(launcher, signal.SIGKILL)
        if backend is not None:
            backend.stop()
        if server is not None:
            server.shutdown()
        if not passed:
            show_logs(work)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

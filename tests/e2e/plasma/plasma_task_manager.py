#!/usr/bin/env python3
"""Which entry Plasma 6's task manager gives the window that pavrin opens.

Runs Plasma's own libtaskmanager, through a small probe, under a headless KWin inside a Debian 13
root (made by prepare_root.sh), with pavrin from this tree starting Debian's Chromium in an app
window, for each session kind: Wayland, Xwayland (Chromium on KWin's Xwayland) and X11 (kwin_x11
on Xvfb). Each kind runs with pavrin's entries installed and once without them (the control), and
Wayland once more with the user's own task-manager rule, run as the manual page's BUGS section
gives it.
It prints a table of what KWin holds for the window and which entry the task manager gave it, and
fails where that is no longer what README and the manual page say:
- X11 and Xwayland: pavrin's main entry, merged with a pinned pavrin launcher;
- Wayland: Chromium's own entry, unless the user's rule maps the window to pavrin's;
- without pavrin's entries, never one of them.

Everything runs in mount and network namespaces of its own, with loopback alone, as the user
nobody inside the root; KWin, Chromium and the probe see nothing of the machine's sessions.
Without root, namespaces or a prepared root it exits 77, which CTest reports as skipped.
"""

import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from checks import fail, in_namespaces, skip  # noqa: E402

IN_NAMESPACE = "PAVRIN_PLASMA_IN_NAMESPACE"
HERE = os.path.dirname(os.path.abspath(__file__))
PROBE_SOURCES = ("CMakeLists.txt", "task_probe.cpp")
STAMP = ".pavrin-plasma-root"
NOBODY = 65534
CHROMIUM_ENTRY = "applications:chromium.desktop"
RUN_SECONDS = 150


def mount(*args):
    subprocess.run(["mount", *args], check=True, timeout=30)


def in_root(root, argv, **kwargs):
    kwargs.setdefault("timeout", 600)
    return subprocess.run(["chroot", root, *argv], **kwargs)


def build_probe(root):
    """Builds the probe inside the root, once for each version of its sources."""
    digest = hashlib.sha256()
    for name in PROBE_SOURCES:
        with open(os.path.join(HERE, name), "rb") as source:
            digest.update(name.encode() + b"\0" + source.read())
    inside = f"/var/cache/pavrin-task-probe/{digest.hexdigest()[:16]}"
    probe = f"{inside}/build/task_probe"
    if os.access(root + probe, os.X_OK):
        return probe
    os.makedirs(root + inside + "/src", exist_ok=True)
    for name in PROBE_SOURCES:
        shutil.copy(os.path.join(HERE, name), root + inside + "/src/")
    build = in_root(root, ["sh", "-c", f"cmake -S {inside}/src -B {inside}/build "
                           f"-DCMAKE_BUILD_TYPE=Release && cmake --build {inside}/build -j2"],
                    capture_output=True, text=True)
    if build.returncode != 0:
        fail(f"the probe did not build in the root:\n{build.stdout}\n{build.stderr}")
    return probe


def write_browser_wrapper(path):
    """google-chrome on pavrin's search path: Debian's Chromium, kept off the network, on the
    platform that the session names, and then pavrin's own argument unchanged."""
    switches = ["--no-sandbox", "--no-first-run", "--no-default-browser-check",
                "--disable-default-apps", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-breakpad", "--no-pings",
                "--disable-gpu", "--disable-dev-shm-usage", "--password-store=basic",
                "--host-resolver-rules=MAP * ~NOTFOUND", "--test-type", "--window-size=1000,700"]
    with open(path, "w", encoding="utf-8") as script:
        script.write("#!/bin/sh\n# Debian's Chromium, on the platform the session asks for.\n")
        script.write('exec /usr/bin/chromium --ozone-platform="$PAVRIN_OZONE" '
                     '--user-data-dir="$HOME/profile" '
                     + " ".join(map(shlex.quote, switches)) + ' "$@"\n')
    os.chmod(path, 0o755)


def prepare_home(root, home, pavrin, entries, variant):
    """A fresh home for one run: pavrin and the wrapper on its search path, and, unless the run is
    the control, the entries in its data directory as a per-user install leaves them, running
    pavrin by its absolute path."""
    os.makedirs(root + home + "/bin")
    os.makedirs(root + home + "/.local/share/applications")
    os.makedirs(root + home + "/runtime", mode=0o700)
    shutil.copy(pavrin, root + home + "/bin/pavrin")
    write_browser_wrapper(root + home + "/bin/google-chrome")
    if variant != "control":
        for entry in entries:
            with open(entry, encoding="utf-8") as source:
                text = re.sub(r"(?m)^Exec=pavrin$", f"Exec={home}/bin/pavrin", source.read())
            with open(root + home + "/.local/share/applications/" + os.path.basename(entry), "w",
                      encoding="utf-8") as copy:
                copy.write(text)
    for directory, _, files in os.walk(root + home):
        os.chown(directory, NOBODY, NOBODY)
        for name in files:
            os.chown(os.path.join(directory, name), NOBODY, NOBODY)


def user_env(home):
    return {"PATH": f"{home}/bin:/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8",
            "XDG_RUNTIME_DIR": f"{home}/runtime", "XDG_CONFIG_HOME": f"{home}/.config",
            "XDG_CACHE_HOME": f"{home}/.cache", "XDG_DATA_HOME": f"{home}/.local/share",
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share", "QT_QUICK_BACKEND": "software",
            # What a Plasma session sets: the menu that gives entries their menu ids.
            "XDG_MENU_PREFIX": "plasma-", "XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true",
            "KDE_SESSION_VERSION": "6"}


def as_nobody(root, home, argv, **kwargs):
    return in_root(root, ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                          "env", "-i", *(f"{k}={v}" for k, v in user_env(home).items()), *argv],
                   **kwargs)


def manual_remedy(manual):
    """The user's rule as the manual page gives it: its one line that runs kwriteconfig6."""
    with open(manual, encoding="utf-8") as page:
        lines = [line.strip().replace("\\-", "-") for line in page
                 if line.startswith("kwriteconfig6 ")]
    if len(lines) != 1:
        fail(f"{manual} gives {len(lines)} kwriteconfig6 commands, not the one rule")
    return lines[0]


def apply_remedy(root, home, command):
    """Runs the user's rule as that user, with Plasma's own tool in the root."""
    as_nobody(root, home, shlex.split(command), check=True)


# The session bus: what dbus-run-session's default gives, without the service directories, so
# that no Plasma service is started on demand behind the session's back.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def run_session(root, probe, kind, home, launcher):
    """One session in a process namespace of its own, with the root's /proc showing it: whatever
    the session leaves running ends with it, and KWin and the task manager read the pids they
    are given where they expect them."""
    session = f"{home}/session.sh"
    shutil.copy(os.path.join(HERE, "session.sh"), root + session)
    os.chmod(root + session, 0o755)
    with open(root + home + "/bus.conf", "w", encoding="utf-8") as config:
        config.write(BUS_CONFIG)
    argv = ["unshare", "--pid", "--fork", "--kill-child", f"--mount-proc={root}/proc",
            "chroot", root, "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
            "--clear-groups", "env", "-i", *(f"{k}={v}" for k, v in user_env(home).items()),
            "dbus-run-session", f"--config-file={home}/bus.conf", "--",
            session, kind, probe, launcher]
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        fail(f"the {kind} session did not end within {RUN_SECONDS} s")
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        logs = ""
        for name in ("kwin.log", "xvfb.log", "pavrin.log"):
            path = root + home + "/" + name
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as log:
                    logs += f"--- {name}\n{log.read()[-4000:]}\n"
        fail(f"the {kind} session ended with {done.returncode}:\n{done.stdout}\n{done.stderr}\n"
             + logs)
    return json.loads(lines[-1])


def chromium_window(report):
    """KWin's view of the browser's window: the one normal window that is not the probe's."""
    windows = report.get("kwin", [])
    if len(windows) != 1:
        fail(f"KWin holds {len(windows)} normal windows, not the one app window: {windows}")
    return windows[0]


def window_task(report, pid):
    tasks = [task for task in report["tasks"] if task["isWindow"]]
    if len(tasks) != 1 or tasks[0]["pid"] != pid:
        fail(f"the task model holds {tasks}, not one window of pid {pid}")
    return tasks[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the Debian 13 root that prepare_root.sh made")
    parser.add_argument("--pavrin", required=True)
    parser.add_argument("--manual", required=True, help="the built manual page, whose BUGS "
                        "section gives the user's rule")
    parser.add_argument("--entry-dir", required=True, help="where the build wrote the entries")
    parser.add_argument("--entries", required=True, nargs="+",
                        help="the file names of pavrin's desktop entries, the main one first")
    args = parser.parse_args()

    root = os.path.abspath(args.root)
    if not os.path.isfile(os.path.join(root, STAMP)):
        skip(f"no Debian 13 root at {root}: make one with "
             f"{os.path.join(HERE, 'prepare_root.sh')} {root} (as root)")
    if os.geteuid() != 0:
        skip("chroot into the Debian 13 root needs root")
    for tool in ("chroot", "setpriv", "mount"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (Debian package coreutils or util-linux)")
    reason = in_namespaces(["mount", "net"], IN_NAMESPACE)
    if reason:
        skip(reason)

    entries = [os.path.join(args.entry_dir, name) for name in args.entries]
    pavrin_ids = {f"applications:{name}" for name in args.entries}
    pavrin_url = f"applications:{args.entries[0]}"
    probe = build_probe(root)

    mount("--bind", "/dev", f"{root}/dev")
    mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", f"{root}/dev/shm")
    mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", f"{root}/tmp")
    # Where X servers, Xwayland among them, put their sockets; the root's own system makes it.
    os.mkdir(f"{root}/tmp/.X11-unix", 0o1777)
    os.chmod(f"{root}/tmp/.X11-unix", 0o1777)

    runs = [(kind, variant) for kind in ("wayland", "xwayland", "x11")
            for variant in ("entry", "control")] + [("wayland", "remedy")]
    rows = []
    for number, (kind, variant) in enumerate(runs):
        home = tempfile.mkdtemp(prefix=f"run{number}-{kind}-{variant}-", dir=f"{root}/tmp")
        home = home.removeprefix(root)
        os.chmod(root + home, 0o755)
        prepare_home(root, home, args.pavrin, entries, variant)
        remedy = None
        if variant == "remedy":
            remedy = manual_remedy(args.manual)
            apply_remedy(root, home, remedy)
        started = time.monotonic()
        report = run_session(root, probe, kind, home, pavrin_url)
        print(f"{kind} ({variant}): {time.monotonic() - started:.0f} s", file=sys.stderr)
        window = chromium_window(report)
        task = window_task(report, window["pid"])
        rows.append({"kind": kind, "variant": variant, "window": window, "task": task,
                     "launchers": [t["launcherUrl"] for t in report["tasks"] if not t["isWindow"]],
                     "fresh": [t["launcherUrl"] for t in report.get("freshTasks", [])
                               if not t["isWindow"]],
                     "direct": report["direct"], "remedy": remedy})

    print_table(rows)
    check(rows, pavrin_url, pavrin_ids)


def print_table(rows):
    print("session   run      KWin: resourceClass (app_id on Wayland) / resourceName / "
          "desktopFileName")
    print(f"{'':<19}task manager: the window's entry, and the pinned pavrin launcher where it is "
          "shown apart from the window")
    for row in rows:
        w, t = row["window"], row["task"]
        print(f"{row['kind']:<9} {row['variant']:<8} {w['resourceClass']} / {w['resourceName']} / "
              f"{w['desktopFileName'] or '(none)'}")
        print(f"{'':<19}task manager: {t['launcherUrl'] or '(none)'} \"{t['appName']}\"")
        print(f"{'':<19}pinned launcher shown beside it: {', '.join(row['launchers']) or 'none'}"
              f" (in a model made after the window: {', '.join(row['fresh']) or 'none'})")
        for lookup in row["direct"]:
            print(f"{'':<19}windowUrlFromMetadata({lookup['appId']!r}, "
                  f"{lookup['className']!r}) = {lookup['url'] or '(none)'}")
        if row["remedy"]:
            print(f"{'':<19}with the user's rule: {row['remedy']}")


def check(rows, pavrin_url, pavrin_ids):
    wrong = []
    for row in rows:
        got = row["task"]["launcherUrl"]
        kind, variant = row["kind"], row["variant"]
        if variant == "control":
            if got in pavrin_ids:
                wrong.append(f"{kind} without pavrin's entries gave {got}")
        elif kind == "wayland" and variant == "entry":
            if got != CHROMIUM_ENTRY:
                wrong.append(f"{kind} gave {got}, not {CHROMIUM_ENTRY}: README and the manual page "
                             "say that Plasma 6 gives Chromium's entry here; update them")
        elif got != pavrin_url or row["launchers"]:
            wrong.append(f"{kind} ({variant}) gave {got} with the launchers {row['launchers']} "
                         f"beside it, not {pavrin_url} in the pinned launcher's place")
    if wrong:
        fail("\n".join(wrong))
    print("every run gave the entry that README and the manual page describe")


if __name__ == "__main__":
    main()

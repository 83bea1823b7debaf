#!/usr/bin/env python3
"""Which entry Plasma 6's task manager gives the window that pavrin opens.

Runs Plasma's own libtaskmanager, through a small probe, under a headless KWin inside a Debian
root (made by tools/roots.sh: Debian 13 with Plasma 6.3, or Debian testing with 6.6 or later),
with pavrin from this tree starting Debian's Chromium in an app window, and a plain window of the
same browser process beside it, for each session kind: Wayland, Xwayland (Chromium on KWin's
Xwayland) and X11 (kwin_x11 on Xvfb). Each row of its table is one session with what the user has
done, run as the manual page's BUGS section gives it:
- entries: pavrin's entries alone. X11 and Xwayland give pavrin's main entry, merged with a pinned
  pavrin launcher; Wayland gives Chromium's entry, which the manual page names as the fault;
- copy: the user's copy of the browser's entry without its StartupWMClass, which gives the window
  to pavrin's entry in every kind;
- copy undone: the copy, and then its undo, which give Chromium's entry on Wayland again;
- rule: the task-manager rule of Plasma 6.0 to 6.5, which gives pavrin's entry on Wayland; a
  Plasma that reads no rules skips the row, saying so;
- control: the copy without pavrin's entries, which never gives one of them;
- launched, launched running: the probe starts pavrin through the pinned launcher, as a click
  on it does, with the browser not running and with it running: KWin's launch feedback, as the
  task model's startup task shows it, must end within 2 s of the window's task, and the window
  must become the active one;
- notify control: the same launch with the entries changed to StartupNotify=true, whose feedback
  the probe must see on X11; on Wayland it says where the task model shows none.
The plain window keeps Chromium's entry in every row.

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
from checks import can_become, facts, fail, in_namespaces, need_declared, skip  # noqa: E402

IN_NAMESPACE = "PAVRIN_PLASMA_IN_NAMESPACE"
HERE = os.path.dirname(os.path.abspath(__file__))
PROBE_SOURCES = ("CMakeLists.txt", "task_probe.cpp")
STAMP = ".pavrin-plasma-root"
SUITES = ("trixie", "forky")
NOBODY = 65534
CHROMIUM_ENTRY = "applications:chromium.desktop"
RUN_SECONDS = 150
# The manual page's examples in its BUGS section, in the order it gives them.
MANUAL_STEPS = ("copy", "undo", "rule")

# pavrin's entries as installed, but with startup notification on.
NOTIFY = "with StartupNotify=true"

# What the app window's task may be given.
PAVRIN = "pavrin's main entry, in the pinned launcher's place"
BROWSER = "Chromium's entry"
NOT_PAVRIN = "none of pavrin's entries"

# The table: session kind, row, whether pavrin's entries are installed, the manual page's steps
# the user ran before the session, and what the app window is given.
RUNS = (
    ("wayland", "entries", True, (), BROWSER),
    ("wayland", "copy", True, ("copy",), PAVRIN),
    ("wayland", "copy undone", True, ("copy", "undo"), BROWSER),
    ("wayland", "rule", True, ("rule",), PAVRIN),
    ("wayland", "control", False, ("copy",), NOT_PAVRIN),
    ("xwayland", "entries", True, (), PAVRIN),
    ("xwayland", "copy", True, ("copy",), PAVRIN),
    ("xwayland", "control", False, ("copy",), NOT_PAVRIN),
    ("x11", "entries", True, (), PAVRIN),
    ("x11", "copy", True, ("copy",), PAVRIN),
    ("x11", "control", False, ("copy",), NOT_PAVRIN),
    ("wayland", "launched", True, (), BROWSER),
    ("wayland", "launched running", True, (), BROWSER),
    ("wayland", "notify control", NOTIFY, (), BROWSER),
    ("xwayland", "launched", True, (), PAVRIN),
    ("xwayland", "launched running", True, (), PAVRIN),
    ("x11", "launched", True, (), PAVRIN),
    ("x11", "launched running", True, (), PAVRIN),
    ("x11", "notify control", NOTIFY, (), PAVRIN),
)
# The rows in which the probe starts pavrin through the pinned launcher, as a click on it does,
# with the browser not running or already running (session.sh's ways); in the others session.sh
# starts pavrin itself, and no launch feedback begins. The controls launch pavrin's entries
# changed to StartupNotify=true, for a launch feedback that the probe must see.
HOW = {"launched": "launched", "launched running": "launched-running",
       "notify control": "launched"}
# How long after the launched window's task appeared KWin's launch feedback may last, in ms.
FEEDBACK_MS = 2000


def mount(*args):
    subprocess.run(["mount", *args], check=True, timeout=30)


def in_root(root, argv, **kwargs):
    kwargs.setdefault("timeout", 600)
    return subprocess.run(["chroot", root, *argv], **kwargs)


def build_probe(root):
    """Builds the probe inside the root, once for each version of its sources. Returns its path
    in the root and what its build found of libtaskmanager: its version, and whether it reads
    the user's task-manager rules."""
    digest = hashlib.sha256()
    for name in PROBE_SOURCES:
        with open(os.path.join(HERE, name), "rb") as source:
            digest.update(name.encode() + b"\0" + source.read())
    inside = f"/var/cache/pavrin-task-probe/{digest.hexdigest()[:16]}"
    probe = f"{inside}/build/task_probe"
    if not os.access(root + probe, os.X_OK):
        compile_probe(root, inside)
    with open(f"{root}{inside}/build/task-manager.json", encoding="utf-8") as found:
        return probe, json.load(found)


def compile_probe(root, inside):
    os.makedirs(root + inside + "/src", exist_ok=True)
    for name in PROBE_SOURCES:
        shutil.copy(os.path.join(HERE, name), root + inside + "/src/")
    build = in_root(root, ["sh", "-c", f"cmake -S {inside}/src -B {inside}/build "
                           f"-DCMAKE_BUILD_TYPE=Release && cmake --build {inside}/build -j2"],
                    capture_output=True, text=True)
    if build.returncode != 0:
        fail(f"the probe did not build in the root:\n{build.stdout}\n{build.stderr}")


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


def prepare_home(root, home, pavrin, entries, notify=False):
    """A fresh home for one run: pavrin and the wrapper on its search path, and the given entries
    in its data directory as a per-user install leaves them, running pavrin by its absolute
    path; with notify, with startup notification on."""
    os.makedirs(root + home + "/bin")
    os.makedirs(root + home + "/.local/share/applications")
    os.makedirs(root + home + "/runtime", mode=0o700)
    shutil.copy(pavrin, root + home + "/bin/pavrin")
    write_browser_wrapper(root + home + "/bin/google-chrome")
    for entry in entries:
        with open(entry, encoding="utf-8") as source:
            text = re.sub(r"(?m)^Exec=pavrin$", f"Exec={home}/bin/pavrin", source.read())
        if notify:
            text = re.sub(r"(?m)^StartupNotify=.*$", "StartupNotify=true", text)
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


def manual_steps(manual):
    """The examples of the manual page's BUGS section as a user types them, by the names of
    MANUAL_STEPS: the copy of the browser's entry, its undo, and the task-manager rule."""
    with open(manual, encoding="utf-8") as page:
        text = page.read()
    bugs = re.search(r"(?ms)^\.SH BUGS$(.*?)(?=^\.SH )", text)
    if bugs is None:
        fail(f"{manual} has no BUGS section")
    blocks = re.findall(r"(?ms)^\.EX\n(.*?)^\.EE$", bugs.group(1))
    if len(blocks) != len(MANUAL_STEPS):
        fail(f"the BUGS section of {manual} gives {len(blocks)} examples, not the "
             f"{len(MANUAL_STEPS)} of {', '.join(MANUAL_STEPS)}")
    typed = [block.replace("\\-", "-").replace("\\(aq", "'") for block in blocks]
    return dict(zip(MANUAL_STEPS, typed))


def run_step(root, home, name, commands):
    """Runs one of the manual page's examples as the user, with Plasma's own tools in the root,
    stopping at the first command that fails."""
    done = as_nobody(root, home, ["sh", "-e", "-c", commands], capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"the manual page's {name} failed with {done.returncode}:\n{commands}\n"
             f"{done.stdout}{done.stderr}")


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


def run_session(root, probe, kind, home, launcher, how):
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
            session, kind, probe, launcher, how]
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


def browser_windows(report):
    """KWin's view of the browser's two windows: pavrin's app window, and the plain one, which
    session.sh opens on about:blank. They belong to one browser process."""
    windows = report.get("kwin", [])
    plain = [w for w in windows if w["caption"].startswith("about:blank")]
    app = [w for w in windows if w not in plain]
    if len(app) != 1 or len(plain) != 1:
        fail(f"KWin holds {windows}, not an app window and a plain one")
    if app[0]["pid"] != plain[0]["pid"]:
        fail(f"the two windows belong to two processes, not to one browser: {windows}")
    return app[0], plain[0]


def window_task(report, window):
    """The task that the model made for the window: the one of its process with its caption."""
    tasks = [task for task in report["tasks"] if task["isWindow"]
             and task["pid"] == window["pid"] and task["title"] == window["caption"]]
    if len(tasks) != 1:
        fail(f"the task model holds {report['tasks']}, not one task for the window {window}")
    return tasks[0]


def run_row(root, probe, pavrin, entries, manual, run):
    """One row of the table: a fresh home, what the user did, and the session's report."""
    kind, name, with_entries, steps, expected = run
    home = tempfile.mkdtemp(prefix=f"{kind}-{name.replace(' ', '-')}-", dir=f"{root}/tmp")
    home = home.removeprefix(root)
    os.chmod(root + home, 0o755)
    prepare_home(root, home, pavrin, entries if with_entries else [], with_entries == NOTIFY)
    for step in steps:
        run_step(root, home, step, manual[step])
    started = time.monotonic()
    report = run_session(root, probe, kind, home, f"applications:{os.path.basename(entries[0])}",
                         HOW.get(name, "started"))
    print(f"{kind} ({name}): {time.monotonic() - started:.0f} s", file=sys.stderr)
    app, plain = browser_windows(report)
    return {"kind": kind, "name": name, "expected": expected, "steps": steps,
            "app": app, "plain": plain,
            "appTask": window_task(report, app), "plainTask": window_task(report, plain),
            "launchers": [t["launcherUrl"] for t in report["tasks"] if not t["isWindow"]],
            "fresh": [t["launcherUrl"] for t in report.get("freshTasks", [])
                      if not t["isWindow"]],
            "direct": report["direct"], "launch": report.get("launch")}


def made_suite(root):
    """The suite of a root that tools/roots.sh finished, the first line of its stamp; None
    without a finished root."""
    try:
        with open(os.path.join(root, STAMP), encoding="utf-8") as stamp:
            first = stamp.readline().strip()
    except FileNotFoundError:
        return None
    # A stamp that an earlier roots script wrote starts with the packages.
    return first if first in SUITES else "another list of packages"


def skipped_because(run, task_manager):
    """Why the row cannot run against this Plasma, or None."""
    if "rule" in run[3] and not task_manager["readsRules"]:
        return (f"Plasma {task_manager['version']}'s task manager reads no task-manager rules "
                "(Plasma 6.6 dropped them)")
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the Debian root that tools/roots.sh made")
    parser.add_argument("--suite", required=True, choices=SUITES,
                        help="the Debian suite the root is to hold")
    parser.add_argument("--pavrin", required=True)
    args = parser.parse_args()
    # The built manual page, whose BUGS section gives what the user does, and pavrin's desktop
    # entries as the build wrote them, the main one first.
    build = facts()
    manual_page = os.path.join(build["build_dir"], "data", "pavrin.1")
    entry_dir = os.path.join(build["build_dir"], "data")
    entry_names = build["desktop_ids"].split()

    root = os.path.abspath(args.root)
    made_for = made_suite(root)
    if made_for != args.suite:
        found = (f"the root at {root} is made for {made_for}, not Debian {args.suite}"
                 if made_for else f"no Debian {args.suite} root at {root}")
        skip(f"{found}: make one with "
             f"{os.path.normpath(os.path.join(HERE, '..', '..', '..', 'tools', 'roots.sh'))} {args.suite}-plasma {root} (as root)")
    if os.geteuid() != 0:
        skip("chroot into the Debian root needs root")
    need_declared()
    if not can_become(NOBODY):
        skip("the session runs as nobody, whom this root cannot become (a user namespace that maps "
             "no other user)")
    reason = in_namespaces(["mount", "net"], IN_NAMESPACE)
    if reason:
        skip(reason)

    entries = [os.path.join(entry_dir, name) for name in entry_names]
    pavrin_ids = {f"applications:{name}" for name in entry_names}
    manual = manual_steps(manual_page)
    probe, task_manager = build_probe(root)

    mount("--bind", "/dev", f"{root}/dev")
    mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", f"{root}/dev/shm")
    mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", f"{root}/tmp")
    # Where X servers, Xwayland among them, put their sockets; the root's own system makes it.
    os.mkdir(f"{root}/tmp/.X11-unix", 0o1777)
    os.chmod(f"{root}/tmp/.X11-unix", 0o1777)

    rows, skipped = [], []
    for run in RUNS:
        reason = skipped_because(run, task_manager)
        if reason:
            skipped.append((run, reason))
        else:
            rows.append(run_row(root, probe, args.pavrin, entries, manual, run))

    print(f"Plasma {task_manager['version']} (libtaskmanager in {root})")
    print_table(rows, manual)
    for (kind, name, *_), reason in skipped:
        print(f"{kind:<9} {name:<12} skipped: {reason}")
    check(rows, f"applications:{entry_names[0]}", pavrin_ids)


def print_table(rows, manual):
    print("session   row          KWin: resourceClass (app_id on Wayland) / resourceName / "
          "desktopFileName")
    print(f"{'':<23}task manager: the window's entry, and the pinned pavrin launcher where it "
          "is shown apart from the window")
    for row in rows:
        done = "; ".join(manual[step].strip().replace("\n", "; ") for step in row["steps"])
        print(f"{row['kind']:<9} {row['name']:<12} after: {done or 'nothing'}")
        for label in ("app", "plain"):
            w, t = row[label], row[label + "Task"]
            print(f"{'':<23}{label} window: {w['resourceClass']} / {w['resourceName']} / "
                  f"{w['desktopFileName'] or '(none)'}")
            print(f"{'':<25}task manager: {t['launcherUrl'] or '(none)'} \"{t['appName']}\"")
        print(f"{'':<23}pinned launcher shown beside them: {', '.join(row['launchers']) or 'none'}"
              f" (in a model made after the windows: {', '.join(row['fresh']) or 'none'})")
        for lookup in row["direct"]:
            print(f"{'':<23}windowUrlFromMetadata({lookup['appId']!r}, "
                  f"{lookup['className']!r}) = {lookup['url'] or '(none)'}")
        if row["launch"]:
            launch = row["launch"]
            print(f"{'':<23}launched through the pinned launcher: window's task at "
                  f"{launch['window']} ms, active at {launch['active']} ms, startup task seen "
                  f"at {launch['startupSeen']} ms, gone at {launch['startupEnded']} ms "
                  "(-1: never)")


def check(rows, pavrin_url, pavrin_ids):
    wrong = []
    for row in rows:
        got = row["appTask"]["launcherUrl"]
        where = f"{row['kind']} ({row['name']})"
        expected = row["expected"]
        if expected == NOT_PAVRIN and got in pavrin_ids:
            wrong.append(f"{where} gave the app window {got}, not {expected}")
        elif expected == BROWSER and got != CHROMIUM_ENTRY:
            wrong.append(f"{where} gave the app window {got}, not {expected}: the manual page says "
                         "Plasma 6 gives it Chromium's entry here; update it and README")
        elif expected == PAVRIN and (got != pavrin_url or row["launchers"]):
            wrong.append(f"{where} gave the app window {got} with the launchers "
                         f"{row['launchers']} beside it, not {expected}")
        launch = row["launch"]
        if row["name"] == "notify control":
            if launch["startupSeen"] < 0 and row["kind"] == "x11":
                wrong.append(f"{where}: the probe saw no launch feedback for an entry with "
                             f"StartupNotify=true: {launch}")
            elif launch["startupSeen"] < 0:
                print(f"{where}: the task model showed no startup task even for an entry with "
                      "StartupNotify=true: this KWin's Wayland launch feedback is not seen here")
        elif launch and launch["startupSeen"] >= 0 and (
                launch["startupEnded"] < 0
                or launch["startupEnded"] - launch["window"] > FEEDBACK_MS):
            wrong.append(f"{where}: the launch feedback outlasted the window's task by more than "
                         f"{FEEDBACK_MS} ms: {launch}")
        if launch and launch["active"] < 0:
            wrong.append(f"{where}: the launched window never was the active one: {launch}")
        plain = row["plainTask"]["launcherUrl"]
        if plain != CHROMIUM_ENTRY:
            wrong.append(f"{where} gave the plain window {plain}, not {CHROMIUM_ENTRY}")
    if wrong:
        fail("\n".join(wrong))
    print("every row that ran gave the entries that README and the manual page describe")


if __name__ == "__main__":
    main()

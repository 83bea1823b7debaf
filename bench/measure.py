#!/usr/bin/env python3
"""Measures what a start of pavrin costs, beside the floor and the shell script a user would write.

The floor is a C program that posix_spawns one known path and waits: the least any launcher can
do. The scenario is a search path of six empty directories and a seventh holding only
"brave-browser", a static program that does nothing, so that all five browser names are searched.
Every figure is printed with its ratio to the floor's. Then it shows what a caller's sizes cost the
launcher's own process: a large BROWSER and PATH, a large environment, and the last fallback of
the descriptor marking.

With --check it measures only the figures that stay the same from run to run, whatever else the
machine does: the launcher's own instructions, and the anonymous memory of its process while the
browser runs (its heap, its stack and the pages it wrote, measured without address space
randomisation where the kernel allows it); it fails when either exceeds its limit, and exits 77
(skipped) where valgrind is missing. Its proportional share of memory (PSS) is no such figure: the
shared pages of libc are divided among whatever else maps them at that moment. Nor is its private
memory: a page of a file counts as private while no other process maps it, as the pages of a
root's own libc or of a program just built are now and then, and dirty until it is written back.
"""

import argparse
import os
import random
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# A desktop session's environment, much as a launcher started from the menu inherits it.
SESSION = {
    "HOME": "/home/user", "USER": "user", "LOGNAME": "user", "SHELL": "/bin/bash",
    "LANG": "en_GB.UTF-8", "LANGUAGE": "en_GB:en", "DISPLAY": ":0", "WAYLAND_DISPLAY": "wayland-0",
    "XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_DESKTOP": "gnome",
    "XDG_RUNTIME_DIR": "/run/user/1000", "XDG_DATA_DIRS": "/usr/local/share/:/usr/share/",
    "XDG_CONFIG_DIRS": "/etc/xdg", "DBUS_SESSION_BUS_ADDRESS": "unix:path=/run/user/1000/bus",
    "DESKTOP_SESSION": "gnome", "GDMSESSION": "gnome", "XAUTHORITY": "/run/user/1000/.mutter-X",
    "SSH_AUTH_SOCK": "/run/user/1000/keyring/ssh", "GNOME_SETUP_DISPLAY": ":1",
    "QT_IM_MODULE": "ibus", "XMODIFIERS": "@im=ibus", "SESSION_MANAGER": "local/host:@/tmp/.ICE",
    "PWD": "/home/user", "SHLVL": "0", "BROWSER": "firefox",
}

GOALS = {"instructions": 1.5, "pss": 1.2, "anonymous": 1.2, "wall": 1.1}
# What --check holds the launcher to: tighter than the goals, so that a slide shows early.
LIMITS = {"instructions": 1.3, "anonymous": 1.1}
SKIP = 77


def base36(number):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    text = digits[number % 36]
    while number >= 36:
        number //= 36
        text = digits[number % 36] + text
    return text


def make_search_path(base, elements, browser):
    """elements - 1 empty directories, then one holding only brave-browser (a copy of browser).
    Names are kept short: 5,000 elements must fit the kernel's limit on one environment string."""
    root = os.path.join(base, f"{len(os.listdir(base)):x}")
    os.mkdir(root)
    dirs = []
    for index in range(elements):
        path = os.path.join(root, base36(index))
        os.mkdir(path)
        dirs.append(path)
    shutil.copy(browser, os.path.join(dirs[-1], "brave-browser"))
    return ":".join(dirs), os.path.join(dirs[-1], "brave-browser")


class Subjects:
    """The three programs, each as the argument vector that starts it in one scenario."""

    def __init__(self, args, base, elements, browser):
        self.search_path, self.browser = make_search_path(base, elements, browser)
        self.env = dict(SESSION, PATH=self.search_path)
        self.argv = {
            "floor": [args.floor, self.browser],
            "pavrin": [args.pavrin],
            "shell peer": ["/bin/sh", args.peer],
        }


def instructions(argv, env, valgrind, preexec=None):
    """Instructions executed by the process itself (its children are not traced)."""
    result = subprocess.run(
        [valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", "--trace-children=no"]
        + argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True,
        preexec_fn=preexec)
    return int(re.search(r"Collected : (\d+)", result.stderr).group(1))


def system_calls(argv, env, strace, out_dir):
    """System calls made by the process and its child, as strace -f -c counts them."""
    summary = os.path.join(out_dir, "strace.txt")
    subprocess.run([strace, "-f", "-c", "-o", summary] + argv, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    with open(summary, encoding="utf-8") as lines:
        total = [line for line in lines if line.rstrip().endswith(" total")]
    return int(total[-1].split()[3])  # % time, seconds, usecs/call, calls, errors, "total"


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children", encoding="utf-8") as listed:
        return [int(child) for child in listed.read().split()]


def memory_kib(argv, env, browser):
    """The memory of the launcher's process while its browser runs, in KiB: its proportional share
    (pss) and its anonymous memory, what no file backs and it alone holds (anonymous)."""
    with subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL) as launcher:
        deadline = time.monotonic() + 10
        running = []
        while time.monotonic() < deadline and not running:
            running = [child for child in children(launcher.pid)
                       if os.path.realpath(f"/proc/{child}/exe") == os.path.realpath(browser)]
            time.sleep(0.005)
        if not running:
            launcher.kill()
            raise RuntimeError(f"{argv[0]} never started its browser")
        with open(f"/proc/{launcher.pid}/smaps_rollup", encoding="utf-8") as rollup:
            fields = dict(re.findall(r"^(\w+):\s+(\d+) kB", rollup.read(), re.M))
        for child in running:
            os.kill(child, signal.SIGTERM)
        launcher.wait(timeout=10)
    return {"pss": int(fields["Pss"]),
            "anonymous": int(fields["Anonymous"])}


def spawn_and_wait(argv, env, actions):
    started = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    os.waitpid(pid, 0)
    return time.perf_counter_ns() - started


def wall_times(subjects, rounds):
    """Per round, each program once, in a fresh random order; the times in nanoseconds."""
    actions = [(os.POSIX_SPAWN_OPEN, fd, "/dev/null", os.O_RDWR, 0) for fd in (0, 1, 2)]
    times = {name: [] for name in subjects.argv}
    names = list(subjects.argv)
    for name in names:  # warm the caches
        spawn_and_wait(subjects.argv[name], subjects.env, actions)
    for _ in range(rounds):
        random.shuffle(names)
        for name in names:
            times[name].append(spawn_and_wait(subjects.argv[name], subjects.env, actions))
    return times


def row(label, figures, unit="", ratios=None, goal=None):
    """One line of the table; ratios are each figure over the floor's unless they are given."""
    floor = figures["floor"]
    if ratios is None:
        ratios = {name: value / floor if floor else float("nan") for name, value in figures.items()}
    cells = [f"{label:<28}"]
    for name, value in figures.items():
        text = f"{value:,.0f}{unit}"
        if name != "floor":
            text += f" ({ratios[name]:.2f}x)"
        cells.append(f"{text:>22}")
    if goal is not None:
        cells.append(f"  goal <= {goal}x: {'met' if ratios['pavrin'] <= goal else 'NOT met'}")
    print("".join(cells))


def fixed_layout():
    """The start of a command that runs its program without address space randomisation, where
    the kernel allows it, or nothing: where the stack and the mappings land moves the anonymous
    figure by a page now and then."""
    setarch = shutil.which("setarch")
    if setarch and subprocess.run([setarch, "-R", "true"], capture_output=True).returncode == 0:
        return [setarch, "-R"]
    return []


def median_memory(subjects, names, runs=9, prefix=()):
    """Each figure of memory_kib, the median of runs. The programs take turns, run by run, so
    that what else the machine does at the time weighs on all of them alike."""
    figures = {name: {"pss": [], "anonymous": []} for name in names}
    for _ in range(runs):
        for name in names:
            measured = memory_kib([*prefix, *subjects.argv[name]], subjects.env, subjects.browser)
            for figure, value in measured.items():
                figures[name][figure].append(value)
    return {figure: {name: statistics.median(figures[name][figure]) for name in names}
            for figure in ("pss", "anonymous")}


def check(args, valgrind):
    """The deterministic figures against LIMITS; returns the exit status."""
    if not valgrind:
        print("skipped: valgrind is not installed (Debian package valgrind)")
        return SKIP
    names = ("floor", "pavrin")
    with tempfile.TemporaryDirectory(prefix="pb", dir="/tmp") as base:
        idle = Subjects(args, base, 7, args.idle)
        hold = Subjects(args, base, 7, args.hold)
        figures = {
            "instructions": {name: instructions(idle.argv[name], idle.env, valgrind)
                             for name in names},
            "anonymous": median_memory(hold, names, prefix=fixed_layout())["anonymous"],
        }
    failed = False
    for measure, limit in LIMITS.items():
        ratio = figures[measure]["pavrin"] / figures[measure]["floor"]
        held = ratio <= limit
        failed |= not held
        print(f"{measure}: pavrin {figures[measure]['pavrin']:,.0f}, floor "
              f"{figures[measure]['floor']:,.0f}: {ratio:.3f}x, limit {limit}x: "
              f"{'held' if held else 'EXCEEDED'}")
    return 1 if failed else 0


def median_ms(argv, env, runs=5):
    """The wall time and the CPU time (user and system, with the children that it waits for) of a
    start, each the median of runs, in milliseconds. The program is spawned directly, so that
    little of what the benchmark itself does with a large environment is counted."""
    actions = [(os.POSIX_SPAWN_OPEN, fd, "/dev/null", os.O_RDWR, 0) for fd in (0, 1, 2)]
    walls, cpus = [], []
    for _ in range(runs):
        started = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        usage = os.wait4(pid, 0)[2]
        walls.append((time.perf_counter() - started) * 1000)
        cpus.append((usage.ru_utime + usage.ru_stime) * 1000)
    return statistics.median(walls), statistics.median(cpus)


def timed(argv, env):
    wall, cpu = median_ms(argv, env)
    return f"{wall:8.1f} ms (CPU {cpu:.1f} ms)"


def own_calls(argv, env, strace, out_dir, faults=(), preexec=None):
    """The system calls of the process alone (its children are not traced), by name, as strace -c
    counts them; faults are strace's injections, each "syscall:error=E"."""
    summary = os.path.join(out_dir, "own.txt")
    injections = [arg for fault in faults for arg in ("-e", f"inject={fault}")]
    subprocess.run([strace, "-c", "-o", summary, *injections] + argv, env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   preexec_fn=preexec, check=True)
    calls = {}
    with open(summary, encoding="utf-8") as lines:
        for line in lines:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    return calls


def with_limit(kind, soft, lower_hard=False):
    """Sets the soft limit of kind to soft, or to the hard limit where that is lower; with
    lower_hard, the hard limit to the same."""
    def preexec():
        hard = resource.getrlimit(kind)[1]
        wanted = soft if hard == resource.RLIM_INFINITY else min(soft, hard)
        resource.setrlimit(kind, (wanted, wanted if lower_hard else hard))
    return preexec


def browser_check_cost(args, base, strace):
    """No browser on a PATH of 4000 directories, the opener in the last of them, and a BROWSER
    that the launcher checks before it hands BROWSER on: one command, and 4000 commands that are
    all that one."""
    root = os.path.join(base, "browser")
    os.mkdir(root)
    dirs = [os.path.join(root, base36(index)) for index in range(4000)]
    for path in dirs:
        os.mkdir(path)
    shutil.copy(args.idle, os.path.join(dirs[-1], "xdg-open"))
    for label, browser in (("BROWSER of one name, PATH of 4000 dirs", "firefox"),
                           ("BROWSER of 4000 commands, PATH of 4000 dirs",
                            ":".join(["firefox"] * 4000))):
        env = {"PATH": ":".join(dirs), "BROWSER": browser}
        calls = sum(own_calls([args.pavrin], env, strace, base).values())
        print(f"  {label:<50} {calls:>12,} system calls, {timed([args.pavrin], env)}")


def environment_cost(args, base, valgrind):
    """100,000 names of 24 bytes, each defined once, beside the session's, with the browser found
    at once; beside the floor, which hands the browser the same environment, and so shows what
    the kernel's copying of it costs the two starts."""
    idle = Subjects(args, base, 7, args.idle)
    env = dict(idle.env, **{f"V{index:023}": "1" for index in range(100_000)})
    # Room for the environment at exec, which may take a quarter of the stack limit.
    stack = resource.getrlimit(resource.RLIMIT_STACK)
    resource.setrlimit(resource.RLIMIT_STACK, (max(stack[0], 256 << 20), stack[1]))
    try:
        for name in ("pavrin", "floor"):
            figures = timed(idle.argv[name], env)
            if valgrind:
                counted = instructions(idle.argv[name], env, valgrind)
                figures = f"{counted:>12,} instructions, {figures}"
            print(f"  {'an environment of 100,000 entries, ' + name:<50} {figures}")
    finally:
        resource.setrlimit(resource.RLIMIT_STACK, stack)


def fallback_cost(args, base, strace):
    """close_range refused and /proc/self/fd unreadable (by strace's fault injection, as a seccomp
    filter on a kernel before 5.9 without /proc would answer), and five starts: four browsers that
    cannot be executed before the fifth starts. The descriptors are tried up to the hard limit,
    which is lowered to at most 65,536."""
    fallback = Subjects(args, base, 7, args.idle)
    for name in ("google-chrome", "chromium", "chromium-browser", "microsoft-edge"):
        broken = os.path.join(os.path.dirname(fallback.browser), name)
        with open(broken, "w", encoding="utf-8") as script:
            script.write("no program\n")
        os.chmod(broken, 0o755)
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    limit = 65536 if limit == resource.RLIM_INFINITY else min(limit, 65536)
    faults = ("close_range:error=ENOSYS", "getdents64:error=EPERM")
    calls = own_calls(fallback.argv["pavrin"], fallback.env, strace, base, faults,
                      with_limit(resource.RLIMIT_NOFILE, limit, lower_hard=True))
    label = f"no close_range, no /proc, five starts, hard limit {limit:,}"
    print(f"  {label:<50} {calls.get('fcntl', 0):>12,} fcntl calls")


def callers_sizes(args, base, valgrind, strace):
    """What a caller's sizes cost the launcher's own process."""
    print("\nwhat the caller's sizes cost pavrin (its own process):")
    if strace:
        browser_check_cost(args, base, strace)
    else:
        print("  BROWSER check: skipped, strace is not installed")
    environment_cost(args, base, valgrind)
    if strace:
        fallback_cost(args, base, strace)
    else:
        print("  descriptor fallback: skipped, strace is not installed")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("pavrin", "floor", "peer", "idle", "hold"):
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--check", action="store_true",
                        help="only check instructions and memory against their limits")
    args = parser.parse_args()
    if args.check:
        return check(args, shutil.which("valgrind"))

    valgrind = shutil.which("valgrind")
    strace = shutil.which("strace")
    with tempfile.TemporaryDirectory(prefix="pb", dir="/tmp") as base:
        idle = Subjects(args, base, 7, args.idle)
        hold = Subjects(args, base, 7, args.hold)

        print(f"scenario: PATH of 6 empty directories and a 7th holding only brave-browser; "
              f"{len(idle.env)} environment entries; ratios are to the floor\n")
        print(f"{'':<28}" + "".join(f"{name:>22}" for name in idle.argv))
        if valgrind:
            row("instructions", {name: instructions(argv, idle.env, valgrind)
                                 for name, argv in idle.argv.items()},
                goal=GOALS["instructions"])
        else:
            print("instructions: skipped, valgrind is not installed")
        memory = median_memory(hold, hold.argv)
        row("PSS while the browser runs", memory["pss"], " KiB", goal=GOALS["pss"])
        row("anonymous while it runs", memory["anonymous"], " KiB", goal=GOALS["anonymous"])
        times = wall_times(idle, args.rounds)
        paired = {name: statistics.median([t / f for t, f in zip(values, times["floor"])])
                  for name, values in times.items()}
        row(f"wall time, median of {args.rounds}", {name: statistics.median(v) / 1000 for name, v in times.items()},
            " us", ratios=paired, goal=GOALS["wall"])
        if strace:
            row("system calls (strace -f -c)", {name: system_calls(argv, idle.env, strace, base)
                                                for name, argv in idle.argv.items()})
        else:
            print("system calls: skipped, strace is not installed")

        print("\ngrowth with the search path, per extra element (all five names are searched):")
        sizes = (10, 100, 1000, 5000)
        scenarios = {size: Subjects(args, base, size, args.idle) for size in sizes}
        measures = []
        if valgrind:
            measures.append(("instructions", lambda s, argv: instructions(argv, s.env, valgrind)))
        if strace:
            measures.append(("system calls", lambda s, argv: system_calls(argv, s.env, strace, base)))
        for label, measure in measures:
            print(f"  {label}:")
            for name in idle.argv:
                figures = [measure(scenarios[size], scenarios[size].argv[name]) for size in sizes]
                per_element = (figures[-1] - figures[0]) / (sizes[-1] - sizes[0])
                listed = ", ".join(f"{size}: {figure:,}" for size, figure in zip(sizes, figures))
                print(f"    {name:<12} {per_element:10.1f} per element ({listed})")
        callers_sizes(args, base, valgrind, strace)
    return 0


if __name__ == "__main__":
    sys.exit(main())

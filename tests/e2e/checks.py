"""What the end-to-end checks share: how they report a skip or a failure, and how they put
themselves into namespaces of their own."""

import os
import shlex
import shutil
import subprocess
import sys
import time

SKIP = 77


def skip(reason):
    """Ends the check as skipped, which CTest reports as such, saying why."""
    print(f"skipped: {reason}")
    sys.exit(SKIP)


def fail(reason):
    print(f"FAIL: {reason}", file=sys.stderr)
    sys.exit(1)


def facts():
    """The build's facts that the check checks against, from the file that PAVRIN_FACTS names:
    a dict of each name, PAVRIN_ dropped and in lower case, to its value."""
    path = os.environ.get("PAVRIN_FACTS")
    if not path:
        fail("PAVRIN_FACTS names no facts file: run the check with ctest")
    found = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("PAVRIN_"):
                name, value = shlex.split(line)[0].split("=", 1)
                found[name.removeprefix("PAVRIN_").lower()] = value
    return found


def need_declared():
    """Ends the check as skipped unless every tool that its declaration needs (PAVRIN_NEEDS,
    "<tool>=<Debian package>" each) is on PATH, naming the tool and its package."""
    for need in os.environ.get("PAVRIN_NEEDS", "").split():
        tool, package = need.split("=", 1)
        if shutil.which(tool) is None:
            packages = package.split(",")
            skip(f"not installed: {tool} (Debian package{'s' if len(packages) > 1 else ''} "
                 f"{' and '.join(packages)})")


def wait_for(what, check, seconds):
    """Polls check until it returns something true, for at most seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.1)
    fail(f"timed out after {seconds} s waiting for {what}")


def can_become(uid):
    """Whether this process may take the identity uid, as user and group alone: root may, but not
    root of a user namespace that maps no other user (unshare -r, a rootless container)."""
    try:
        return subprocess.run(["true"], user=uid, group=uid, extra_groups=[],
                              timeout=10).returncode == 0
    except OSError:
        return False


def in_namespaces(kinds, marker):
    """Re-executes this script under unshare, in new namespaces of the kinds given ("net", and
    "mount", whose mounts are then private), with loopback up in the network one. Returns None once
    it runs there, and why not where they cannot be made; marker names the variable in the
    environment that says it runs there."""
    if os.environ.get(marker):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
        return None
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return "unshare and ip are needed (Debian packages util-linux and iproute2)"
    flags = [f"--{kind}" for kind in kinds]
    probe = subprocess.run(["unshare", *flags, "true"], capture_output=True, timeout=10)
    if probe.returncode != 0:
        return (f"cannot make {' and '.join(kinds)} namespaces here: "
                + probe.stderr.decode(errors="replace").strip())
    if "mount" in kinds:
        flags += ["--propagation", "private"]
    env = dict(os.environ, **{marker: "1"})
    os.execvpe("unshare", ["unshare", *flags, "--", sys.executable, *sys.argv], env)
    return None  # not reached

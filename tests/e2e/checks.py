"""What the end-to-end checks share: how they report a skip or a failure, how they put
themselves into namespaces of their own, and the hosted application's stand-in on loopback with
the real Chromium kept there."""

import base64
import http.server
import os
import shlex
import shutil
import signal
import ssl
import subprocess
import sys
import threading
import time

SKIP = 77
CHROMIUM_CANDIDATES = ("/usr/lib/chromium/chromium", "/usr/lib/chromium-browser/chromium-browser")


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


PAGE = b"""<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pavrin</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: grid; place-items: center; background: #0f766e; color: #fff;
         font: 28px sans-serif; }
</style>
</head>
<body>
<main><h1>Pavrin</h1><p id="state">loading</p></main>
<script>
  requestAnimationFrame(() => requestAnimationFrame(() => {
    document.getElementById("state").textContent = "running in a window of its own";
    fetch("callback?from=" + encodeURIComponent(location.href));
  }));
</script>
</body>
</html>
"""


def make_certificate(work, host):
    """A throw-away self-signed certificate for host, and the base64 SHA-256 of its public key."""
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", key, "-out", cert, "-subj", f"/CN={host}",
                    "-addext", f"subjectAltName=DNS:{host}"],
                   check=True, capture_output=True, timeout=60)
    public = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-pubkey"],
                            check=True, capture_output=True, timeout=30).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=public,
                         check=True, capture_output=True, timeout=30).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                            check=True, capture_output=True, timeout=30).stdout
    return key, cert, base64.b64encode(digest).decode()


class StandIn(http.server.ThreadingHTTPServer):
    """The hosted application on loopback: its page, and a log of the requests it received."""

    def __init__(self, app_path, key, cert):
        self.app_path = app_path
        self.requests = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.socket = context.wrap_socket(self.socket, server_side=True)

    def received(self):
        with self.lock:
            return list(self.requests)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the name http.server calls)
        with self.server.lock:
            self.server.requests.append(self.path)
        if self.path == self.server.app_path:
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(PAGE)))
            self.end_headers()
            self.wfile.write(PAGE)
        elif self.path.startswith(self.server.app_path + "callback?"):
            self.send_response(204)
            self.end_headers()
        else:
            self.send_error(404)

    def log_message(self, format, *args):  # pylint: disable=redefined-builtin
        pass


def write_browser_wrapper(bin_dir, chromium, work, host, port, spki, extra_switches=()):
    """A google-chrome in bin_dir that runs the real Chromium kept on loopback, with a profile in
    work and every name but host mapped to nowhere, then the arguments it is given."""
    switches = [*extra_switches,
        f"--user-data-dir={work}/profile",
        "--no-first-run", "--no-default-browser-check", "--disable-default-apps",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-domain-reliability", "--disable-client-side-phishing-detection",
        "--disable-breakpad", "--metrics-recording-only", "--no-pings", "--disable-quic",
        "--no-proxy-server", "--disable-gpu", "--disable-dev-shm-usage", "--password-store=basic",
        f"--host-resolver-rules=MAP {host}:443 127.0.0.1:{port}, MAP * ~NOTFOUND",
        f"--ignore-certificate-errors-spki-list={spki}",
        "--test-type",  # no bar above the page about the switches above
        "--window-position=0,0", "--window-size=1000,700",
    ]
    if os.geteuid() == 0 and "--no-sandbox" not in switches:
        switches.insert(0, "--no-sandbox")
    wrapper = os.path.join(bin_dir, "google-chrome")
    with open(wrapper, "w", encoding="utf-8") as script:
        script.write("#!/bin/sh\n# The real Chromium, kept on loopback, then the launcher's argument.\n")
        script.write(f"exec {shlex.quote(chromium)} {' '.join(map(shlex.quote, switches))} \"$@\"\n")
    os.chmod(wrapper, 0o755)


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()


def end_group(process, first=signal.SIGTERM):
    """Ends process and whatever it left in its process group, with first and then, after 10 s,
    with SIGKILL, and reaps it."""
    for sig in (first, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=10)
            return
        except subprocess.TimeoutExpired:
            continue


def chromium_on_loopback(marker):
    """The real Chromium's program, once the check runs where it may in a network namespace of
    its own with loopback alone, marked by marker."""
    chromium = next((path for path in CHROMIUM_CANDIDATES if os.access(path, os.X_OK)), None)
    if chromium is None:
        skip("Chromium is not installed (Debian package chromium)")
    isolated = in_namespaces(["net"], marker) is None
    print("network: " + ("a namespace of its own with loopback alone" if isolated
                         else "the machine's, with every host but the stand-in mapped to nowhere"))
    return chromium

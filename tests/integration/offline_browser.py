"""Headless Chromium opening pages of an offline copy from disk, driven over
its DevTools pipe (Python standard library only), to find every local load
that fails: a stylesheet, an image, a script or a frame the copy lacks.
Chromium's own log does not report failed subresource loads; the protocol's
Network.loadingFailed events do.

    with OfflineBrowser(workdir) as b:
        failures = b.failed_local_loads("/abs/path/page.html")
        # [(url, error text), ...] for every file: load that failed

Links to other hosts never reach DNS: every name maps to "not found", and
the browser runs in a private mount namespace whose resolver answers
nothing. Such loads fail as ERR_NAME_NOT_RESOLVED, which an offline check
ignores (they are not file: loads).
"""

import json
import os
import select
import shutil
import subprocess
import tempfile
import time

from kivotest import private_names_wrapper

BROWSER = "/usr/bin/chromium"
INSTALL_HINT = "Chromium is missing: apt-get install chromium"


class OfflineBrowser:
    def __init__(self, workdir, settle=0.3, page_timeout=15):
        if not os.access(BROWSER, os.X_OK):
            raise RuntimeError(INSTALL_HINT)
        self.dir = tempfile.mkdtemp(prefix="chromium-", dir=workdir)
        self.settle = settle
        self.page_timeout = page_timeout
        self.proc = None
        self._next_id = 0
        self._buffer = b""
        self._events = []
        self.session = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        profile = os.path.join(self.dir, "profile")
        names = os.path.join(self.dir, "names")
        os.makedirs(profile)
        os.makedirs(names)
        args = [BROWSER, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--host-resolver-rules=MAP * ~NOTFOUND",
                "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        # The browser reads commands from descriptor 3 and answers on 4.
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def wire_pipes():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.proc = subprocess.Popen(private_names_wrapper(names, {}) + args, preexec_fn=wire_pipes,
                                     pass_fds=(3, 4), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Network.enable", session=True)
        self.call("Page.enable", session=True)

    def stop(self):
        if self.proc is not None:
            try:
                self._send("Browser.close", {}, None)
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                pass
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for fd in (self._to_browser, self._from_browser):
                try:
                    os.close(fd)
                except OSError:
                    pass
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def _send(self, method, params, session):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        return self._next_id

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if not ready:
                return None
            data = os.read(self._from_browser, 1 << 16)
            if not data:
                raise RuntimeError("Chromium closed its DevTools pipe")
            self._buffer += data
        raw, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=False, timeout=30):
        """Sends a command and waits for its answer; events that arrive in
        the meantime are kept for the page being checked."""
        wanted = self._send(method, params, session)
        deadline = time.monotonic() + timeout
        while True:
            message = self._read_message(deadline)
            if message is None:
                raise RuntimeError("no answer from Chromium to %s" % method)
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self._events.append(message)

    def failed_local_loads(self, path):
        """Opens path from disk and returns [(url, error)] for each file:
        load that failed, the page itself included."""
        self._events = []
        url = "file://" + os.path.abspath(path)
        self.call("Page.navigate", {"url": url}, session=True)
        deadline = time.monotonic() + self.page_timeout
        loaded_at = None
        while True:
            now = time.monotonic()
            if loaded_at is not None and now >= loaded_at + self.settle:
                break
            end = min(deadline, loaded_at + self.settle) if loaded_at is not None else deadline
            message = self._read_message(end)
            if message is None:
                if loaded_at is None:
                    raise RuntimeError("%s did not finish loading" % url)
                break
            self._events.append(message)
            if message.get("method") == "Page.loadEventFired":
                loaded_at = time.monotonic()
        requests, failures = {}, []
        for event in self._events:
            params = event.get("params", {})
            if event.get("method") == "Network.requestWillBeSent":
                requests[params["requestId"]] = params["request"]["url"]
            elif event.get("method") == "Network.loadingFailed":
                failed = requests.get(params.get("requestId"), "?")
                if failed.startswith("file:"):
                    failures.append((failed, params.get("errorText", "")))
        return failures

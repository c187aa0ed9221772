"""A TCP server that plays byte scripts, for tests that need a peer to
misbehave exactly: send part of a reply, stall, close inside a chunk.

Each accepted connection plays the next script of the list (the last one
is repeated when connections outnumber scripts). A script is a list of
steps:

    ("recv_until", b"\\r\\n\\r\\n")   read until the bytes arrive (or the peer closes); a
                                     second one on the same connection waits
                                     for the next occurrence (the next request)
    ("respond", fn)                  send fn(request), where request is what
                                     came since the previous recv_until
    ("send", b"...")                 send bytes
    ("send_slowly", data, rate)      send data at about rate bytes per second
    ("delay", seconds)               wait
    ("close",)                       close the connection now
    ("reset",)                       abort it: the peer sees a reset, not an end
    ("hold",)                        keep it open, silent, until the server stops

What each connection received is kept in `received` (one bytes object per
connection), so a test can check the request too. `play(scripts)` starts
over with other scripts (and an empty `received`) for the next run.

    with ScriptedServer([[("recv_until", b"\\r\\n\\r\\n"), ("send", reply)]]) as srv:
        url = "http://127.0.0.1:%d/file" % srv.port
"""

import select
import socket
import struct
import threading
import time


class Listener:
    """A listening socket on `port` of `host` (by default a free one) whose
    accept loop runs on a thread of its own. For each connection the acceptor calls
    self._accepted(conn), which returns what to run on the connection's own
    thread; stop() ends the loop and waits for those threads (which watch
    self._stop)."""

    def __init__(self, host="127.0.0.1", port=0):
        self.family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._sock = socket.socket(self.family, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.listen(8)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._threads = []
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._acceptor.start()

    def stop(self):
        self._stop.set()
        self._acceptor.join(5)
        for t in self._threads:
            t.join(5)
        self._sock.close()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._accepted(conn), daemon=True)
            t.start()
            self._threads.append(t)

    def _accepted(self, conn):
        raise NotImplementedError


class ScriptedServer(Listener):
    def __init__(self, scripts, host="127.0.0.1"):
        super().__init__(host)
        self.scripts = scripts
        self.received = []
        self._seen = {}
        self._count = 0

    def play(self, scripts):
        """The scripts for the connections from now on, counted from the first."""
        self.scripts = scripts
        self.received = []
        self._seen = {}
        self._count = 0

    def _accepted(self, conn):
        # Counted here, in the order the connections came.
        count = self._count
        self._count += 1
        script = self.scripts[min(count, len(self.scripts) - 1)]
        received = self.received
        received.append(b"")
        return lambda: self._play(conn, script, count, received)

    def _play(self, conn, script, index, received):
        # Blocking sends: a slow reader must slow the script down, not end it.
        conn.settimeout(None)
        request = b""
        try:
            for step in script:
                if self._stop.is_set():
                    break
                kind = step[0]
                if kind == "recv_until":
                    request = self._recv_until(conn, step[1], index, received)
                elif kind == "respond":
                    conn.sendall(step[1](request))
                elif kind == "send":
                    conn.sendall(step[1])
                elif kind == "send_slowly":
                    self._send_slowly(conn, step[1], step[2])
                elif kind == "delay":
                    self._stop.wait(step[1])
                elif kind == "close":
                    break
                elif kind == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    break
                elif kind == "hold":
                    self._stop.wait()
                else:
                    raise ValueError("unknown step %r" % (kind,))
        except OSError:
            pass  # the client went away; that is its business
        finally:
            conn.close()

    def _recv_until(self, conn, marker, index, received):
        """Reads until marker shows after what earlier calls consumed; returns
        the bytes from there up to and including it."""
        start = self._seen.get(index, 0)
        deadline = time.monotonic() + 30
        while marker not in received[index][start:] and time.monotonic() < deadline:
            if self._stop.is_set():
                break
            if not select.select([conn], [], [], 0.2)[0]:
                continue
            data = conn.recv(65536)
            if not data:
                break
            received[index] += data
        at = received[index].find(marker, start)
        end = at + len(marker) if at >= 0 else len(received[index])
        self._seen[index] = end
        return received[index][start:end]

    def _send_slowly(self, conn, data, rate):
        piece = max(1, rate // 10)
        for start in range(0, len(data), piece):
            if self._stop.is_set():
                return
            conn.sendall(data[start:start + piece])
            self._stop.wait(piece / rate)


def http_reply(body, headers=(), status="200 OK"):
    """A plain HTTP/1.1 reply with a Content-Length."""
    head = "HTTP/1.1 %s\r\nContent-Length: %d\r\n" % (status, len(body))
    head += "".join("%s: %s\r\n" % h for h in headers)
    return head.encode() + b"\r\n" + body


def chunked(*pieces, trailer=b""):
    """The chunked coding of the pieces, ending with the zero-size chunk."""
    out = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces)
    return out + b"0\r\n" + trailer + b"\r\n"


"""A small FTP server of our own (standard library only), for what real
servers will not do on purpose: name another host in a PASV reply, abort
a transfer after some bytes, refuse REST, list dangerous names, send an
S/Key challenge or a reply that never ends.

    with ScriptedFtp(files={"/pub/a.bin": data}) as srv:
        url = "ftp://127.0.0.1:%d/pub/a.bin" % srv.port
        ...
        srv.commands   # every command line received, in order

Files live in a dict from absolute path to bytes; directories are implied
by the paths, and LIST answers with Unix lines for them unless `listings`
(directory -> raw listing text) says otherwise. Behaviour switches:

    pasv_host="10.1.2.3"     the address a PASV reply names (the data
                             socket still listens on 127.0.0.1)
    abort_after=N            the first RETR sends N bytes, then 426
    rest_reply="502 ..."     REST refused with that reply
    user_reply="331 ..."     the reply to USER (a one-time challenge)
    password=...             the PASS value accepted (None: any)
    greeting=bytes           sent instead of the whole session
    greeting_repeat=True     ... again and again: a reply that never ends
    size_reply=...           the reply to SIZE, instead of the real size
    pasv_reply="502 ..."     PASV refused with that reply
    port_intruder="127.0.0.2" in active mode, first a connection from that
                             address sends "INTRUDER" before the real one
    host="::1"               listen on IPv6 (EPSV and EPRT then)
    epsv=False               EPSV refused
    pwd_reply='257 "X"'      the reply to PWD
    any_cwd=True             every CWD succeeds and stays in "/" (to watch
                             the directory steps a client takes)
"""

import socket
import time

from tcpserver import Listener


class ScriptedFtp(Listener):
    def __init__(self, files=None, listings=None, pasv_host=None, abort_after=None, rest_reply=None,
                 user_reply=None, password=None, greeting=None, greeting_repeat=False, size_reply=None, syst="215 UNIX Type: L8",
                 pasv_reply=None, port_intruder=None, host="127.0.0.1", epsv=True,
                 pwd_reply=None, any_cwd=False):
        super().__init__(host)
        self.files = dict(files or {})
        self.listings = dict(listings or {})
        self.pasv_host = pasv_host
        self.abort_after = abort_after
        self.rest_reply = rest_reply
        self.user_reply = user_reply
        self.password = password
        self.greeting = greeting
        self.greeting_repeat = greeting_repeat
        self.size_reply = size_reply
        self.syst = syst
        self.pasv_reply = pasv_reply
        self.port_intruder = port_intruder
        self.commands = []
        self.data_peers = []
        self.retr_count = 0
        self.host = host
        self.pwd_reply = pwd_reply
        self.any_cwd = any_cwd
        self.epsv = epsv

    def _accepted(self, conn):
        return lambda: self._session(conn)

    # One control connection.
    def _session(self, conn):
        conn.settimeout(10)
        state = {"cwd": "/", "rest": 0, "pasv": None, "port": None}
        try:
            if self.greeting is not None:
                self._send_greeting(conn)
                return
            conn.sendall(b"220 scripted server ready\r\n")
            buf = b""
            while not self._stop.is_set():
                while b"\n" not in buf:
                    data = conn.recv(4096)
                    if not data:
                        return
                    buf += data
                line, buf = buf.split(b"\n", 1)
                line = line.rstrip(b"\r").decode("latin-1")
                self.commands.append(line)
                verb, _, arg = line.partition(" ")
                if not self._command(conn, state, verb.upper(), arg):
                    return
        except OSError:
            pass
        finally:
            conn.close()
            if state["pasv"]:
                state["pasv"].close()

    def _send_greeting(self, conn):
        # With greeting_repeat the greeting never ends: it is sent again and
        # again until the client goes away (or ten seconds pass).
        deadline = time.monotonic() + 10
        while not self._stop.is_set() and time.monotonic() < deadline:
            conn.sendall(self.greeting)
            if not self.greeting_repeat:
                break
        conn.settimeout(5)
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass

    def _path(self, state, arg):
        if arg.startswith("/"):
            p = arg
        else:
            p = state["cwd"].rstrip("/") + "/" + arg
        parts = []
        for part in p.split("/"):
            if part in ("", "."):
                continue
            if part == "..":
                if parts:
                    parts.pop()
            else:
                parts.append(part)
        return "/" + "/".join(parts)

    def _is_dir(self, path):
        prefix = path.rstrip("/") + "/"
        return path == "/" or path in self.listings or any(f.startswith(prefix) for f in self.files)

    def _listing(self, path):
        if path in self.listings:
            return self.listings[path].encode("latin-1")
        prefix = path.rstrip("/") + "/"
        names = {}
        for f, data in self.files.items():
            if f.startswith(prefix):
                rest = f[len(prefix):]
                first = rest.split("/", 1)[0]
                names[first] = ("d", 0) if "/" in rest else ("-", len(data))
        lines = []
        for n in sorted(names):
            kind, size = names[n]
            perms = "rwxr-xr-x" if kind == "d" else "rw-r--r--"
            lines.append("%s%s 1 0 0 %d Jan 02  2020 %s\r\n" % (kind, perms, size, n))
        return "".join(lines).encode("latin-1")

    def _open_data(self, state):
        if state["pasv"]:
            state["pasv"].settimeout(10)
            try:
                data, peer = state["pasv"].accept()
            finally:
                state["pasv"].close()
                state["pasv"] = None
            self.data_peers.append(peer[0])
            return data
        if state["port"]:
            host, port = state["port"]
            state["port"] = None
            if self.port_intruder:
                try:
                    bad = socket.create_connection((host, port), timeout=10,
                                                   source_address=(self.port_intruder, 0))
                    bad.sendall(b"INTRUDER")
                    bad.close()
                except OSError:
                    pass
            return socket.create_connection((host, port), timeout=10)
        return None

    def _command(self, conn, state, verb, arg):
        def reply(text):
            conn.sendall(text.encode("latin-1") + b"\r\n")

        if verb in ("PASV", "EPSV") and state["pasv"]:
            state["pasv"].close()  # a data port the client never used
            state["pasv"] = None

        if verb == "USER":
            reply(self.user_reply or "331 Password please.")
        elif verb == "PASS":
            if self.password is None or arg == self.password:
                reply("230 Logged in.")
            else:
                reply("530 Login incorrect.")
        elif verb == "SYST":
            reply(self.syst)
        elif verb == "PWD":
            reply(self.pwd_reply or '257 "%s" is the current directory' % state["cwd"])
        elif verb == "CWD" and self.any_cwd:
            reply("250 Directory changed.")
        elif verb == "TYPE":
            reply("200 Type set.")
        elif verb == "CWD":
            p = self._path(state, arg)
            if self._is_dir(p):
                state["cwd"] = p
                reply("250 Directory changed.")
            else:
                reply("550 No such directory.")
        elif verb == "SIZE":
            p = self._path(state, arg)
            if self.size_reply:
                reply(self.size_reply)
            elif p in self.files:
                reply("213 %d" % len(self.files[p]))
            else:
                reply("550 No such file.")
        elif verb == "MDTM":
            reply("213 20200102030405")
        elif verb == "PASV" and self.pasv_reply:
            reply(self.pasv_reply)
        elif verb == "PASV":
            s = socket.socket()
            s.bind((self.host, 0))
            s.listen(1)
            state["pasv"] = s
            port = s.getsockname()[1]
            host = (self.pasv_host or self.host).replace(".", ",")
            reply("227 Entering Passive Mode (%s,%d,%d)." % (host, port >> 8, port & 255))
        elif verb == "EPSV" and self.epsv:
            s = socket.socket(self.family)
            s.bind((self.host, 0))
            s.listen(1)
            state["pasv"] = s
            reply("229 Entering Extended Passive Mode (|||%d|)" % s.getsockname()[1])
        elif verb == "EPRT":
            _, proto, host, port, _ = arg.split(arg[0])
            state["port"] = (host, int(port))
            reply("200 EPRT command successful.")
        elif verb == "PORT":
            n = [int(x) for x in arg.split(",")]
            state["port"] = ("%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5])
            reply("200 PORT command successful.")
        elif verb == "REST":
            if self.rest_reply:
                reply(self.rest_reply)
            else:
                state["rest"] = int(arg)
                reply("350 Restarting at %d." % state["rest"])
        elif verb == "RETR":
            p = self._path(state, arg)
            if p not in self.files:
                reply("550 No such file.")
                state["rest"] = 0
                return True
            body = self.files[p][state["rest"]:]
            state["rest"] = 0
            self.retr_count += 1
            reply("150 Opening BINARY mode data connection for %s (%d bytes)." % (arg, len(self.files[p])))
            data = self._open_data(state)
            if self.abort_after is not None and self.retr_count == 1:
                data.sendall(body[:self.abort_after])
                data.close()
                reply("426 Connection closed; transfer aborted.")
                return True
            data.sendall(body)
            data.close()
            reply("226 Transfer complete.")
        elif verb == "LIST":
            text = self._listing(state["cwd"])
            reply("150 Here comes the directory listing.")
            data = self._open_data(state)
            data.sendall(text)
            data.close()
            reply("226 Directory send OK.")
        elif verb == "QUIT":
            reply("221 Goodbye.")
            return False
        else:
            reply("502 Command not implemented.")
        return True

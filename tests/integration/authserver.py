"""A scripted server (httpserver.ScriptedServer) that demands authentication
(Basic, Digest with or without qop, NTLM) before it serves a file.

    with AuthServer("digest", "alice", "s3cret", qop=True) as srv:
        ... run kivo against srv.url() ...
        srv.requests          # every request, with its connection number

NTLM: the server sends the challenge 0123456789abcdef and accepts the
authenticate message only when its LM and NT responses are the ones MS-NLMP
publishes for that challenge and the password "Password" (Python has no MD4
here), and only on the connection that received the challenge.
"""

import base64
import hashlib
import os
import re
import struct

from httpserver import Reply, ScriptedServer

BODY = b"protected payload\n"
PATH = "/private/file.txt"

NTLM_CHALLENGE = bytes.fromhex("0123456789abcdef")
NTLM_PASSWORD = "Password"
NTLM_LM_RESPONSE = bytes.fromhex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13")
NTLM_NT_RESPONSE = bytes.fromhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94")


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def parse_auth_params(text):
    """name=value pairs of a Digest header, quoted values unescaped."""
    params = {}
    for m in re.finditer(r'([A-Za-z0-9_-]+)\s*=\s*("((?:[^"\\]|\\.)*)"|[^,\s]*)', text):
        value = m.group(3) if m.group(3) is not None else m.group(2)
        params[m.group(1)] = re.sub(r"\\(.)", r"\1", value)
    return params


def ntlm_type2():
    msg = bytearray(48)
    msg[0:8] = b"NTLMSSP\0"
    msg[8:12] = struct.pack("<I", 2)
    msg[20:24] = struct.pack("<I", 0x8201)
    msg[24:32] = NTLM_CHALLENGE
    return "NTLM " + base64.b64encode(bytes(msg)).decode()


def ntlm_field(msg, at):
    length, _, offset = struct.unpack_from("<HHI", msg, at)
    return msg[offset:offset + length]


class AuthServer(ScriptedServer):
    def __init__(self, scheme, user, password, qop=True, challenges=None, realm="Kivo test"):
        super().__init__()
        self.scheme = scheme
        self.user = user
        self.password = password
        self.qop = qop
        self.realm = realm
        self.extra_challenges = challenges or []
        self.nonces = set()
        self.ntlm_challenged = set()  # connections that got the challenge message
        self.add(PATH, self.answer)
        self.add(PATH + "?x=1", self.answer)

    def challenges(self):
        """The WWW-Authenticate values of a 401, in the order they are sent."""
        own = []
        if self.scheme == "basic":
            own.append('Basic realm="%s"' % self.realm)
        elif self.scheme == "digest":
            nonce = os.urandom(12).hex()
            self.nonces.add(nonce)
            qop = ', qop="auth"' if self.qop else ""
            own.append('Digest realm="%s", nonce="%s", opaque="op4que"%s, algorithm=MD5'
                       % (self.realm, nonce, qop))
        elif self.scheme == "ntlm":
            own.append("NTLM")
        return self.extra_challenges + own

    def deny(self, challenges=None):
        hs = [("WWW-Authenticate", c) for c in (challenges or self.challenges())]
        return Reply(401, body=b"authorization required\n", headers=hs)

    def answer(self, req):
        auth = req.headers.get("authorization", "")
        if self.scheme == "basic":
            token = base64.b64encode(("%s:%s" % (self.user, self.password)).encode()).decode()
            ok = auth == "Basic " + token
        elif self.scheme == "digest":
            ok = self.digest_ok(auth, req.method, req.target)
        elif self.scheme == "ntlm":
            ok = self.ntlm_step(auth, req.connection)
            if isinstance(ok, Reply):
                return ok
        else:
            ok = False
        return Reply(200, body=BODY, headers=[("Content-Type", "text/plain")]) if ok else self.deny()

    def digest_ok(self, value, method, target):
        if not value.startswith("Digest "):
            return False
        p = parse_auth_params(value[7:])
        if p.get("nonce") not in self.nonces or p.get("opaque") != "op4que":
            return False
        if p.get("username") != self.user or p.get("realm") != self.realm or p.get("uri") != target:
            return False
        ha1 = md5("%s:%s:%s" % (self.user, self.realm, self.password))
        ha2 = md5("%s:%s" % (method, target))
        if self.qop:
            if p.get("qop") != "auth" or not p.get("cnonce") or not re.fullmatch(r"[0-9a-f]{8}", p.get("nc", "")):
                return False
            want = md5("%s:%s:%s:%s:auth:%s" % (ha1, p["nonce"], p["nc"], p["cnonce"], ha2))
        else:
            if "qop" in p:
                return False
            want = md5("%s:%s:%s" % (ha1, p["nonce"], ha2))
        return p.get("response") == want

    def ntlm_step(self, auth, connection):
        """True: authenticated; False: deny; a Reply: the challenge."""
        if not auth.startswith("NTLM "):
            return False
        msg = base64.b64decode(auth[5:])
        kind = struct.unpack_from("<I", msg, 8)[0] if len(msg) >= 12 else 0
        if kind == 1:
            self.ntlm_challenged.add(connection)
            return self.deny([ntlm_type2()])
        if kind == 3 and connection in self.ntlm_challenged:
            self.ntlm_challenged.discard(connection)
            user = ntlm_field(msg, 36).decode("latin-1")
            domain = ntlm_field(msg, 28).decode("latin-1")
            login = (domain + "\\" + user) if domain else user
            return (login == self.user and self.password == NTLM_PASSWORD
                    and ntlm_field(msg, 12) == NTLM_LM_RESPONSE
                    and ntlm_field(msg, 20) == NTLM_NT_RESPONSE)
        return False

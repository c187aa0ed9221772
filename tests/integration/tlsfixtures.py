"""Certificates for the TLS tests, made fresh in a temporary directory with
the `openssl` command: a private certificate authority, server certificates
good and bad in each of the ways a client must notice, and a client
certificate in PEM and DER form.

    certs = TLSFixtures(directory)
    certs.ca                    # the private CA's certificate (PEM file)
    certs.server.cert, .key     # signed by the CA for "localhost" and 127.0.0.1
    certs.expired, certs.self_signed, certs.wrong_name, certs.untrusted,
    certs.wildcard, certs.cn_only, certs.other_host
    certs.client_pem.cert, .key / certs.client_der.cert, .key
"""

import os
import shutil
import subprocess
from collections import namedtuple

Pair = namedtuple("Pair", "cert key")

# Elliptic-curve keys: generating a dozen of them takes milliseconds.
_NEWKEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _openssl(*args, cwd):
    tool = shutil.which("openssl")
    if tool is None:
        raise RuntimeError("the `openssl` command is missing (Debian package openssl)")
    subprocess.run([tool, *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TLSFixtures:
    def __init__(self, directory):
        self.dir = os.path.join(directory, "certs")
        os.makedirs(self.dir, exist_ok=True)
        self.ca = self._path("ca.pem")
        self._ca_key = self._path("ca.key")
        self._self_signed_ca("ca", "/CN=Kivo Test CA")
        # A second authority nobody trusts: its certificates must be refused
        # as "issuer unknown".
        self._self_signed_ca("rogue-ca", "/CN=Rogue Test CA")

        self.server = self._signed("server", "/CN=localhost",
                                   "DNS:localhost,IP:127.0.0.1")
        self.expired = self._signed("expired", "/CN=localhost",
                                    "DNS:localhost,IP:127.0.0.1", days=-1)
        self.wrong_name = self._signed("wrong-name", "/CN=elsewhere.test",
                                       "DNS:elsewhere.test")
        self.untrusted = self._signed("untrusted", "/CN=localhost",
                                      "DNS:localhost,IP:127.0.0.1", ca="rogue-ca")
        self.wildcard = self._signed("wildcard", "/CN=wild.test",
                                     "DNS:*.wild.test")
        # No alternative names at all: only the common name can match.
        self.cn_only = self._signed("cn-only", "/CN=localhost", None)
        # A second name-based virtual host on the same port.
        self.other_host = self._signed("other-host", "/CN=other.test",
                                       "DNS:other.test")
        self.self_signed = self._self_signed("self-signed", "/CN=localhost",
                                             "DNS:localhost,IP:127.0.0.1")

        self.client_pem = self._signed("client", "/CN=kivo client", None,
                                       extensions="extendedKeyUsage=clientAuth")
        self.client_der = Pair(self._path("client.der"), self._path("client-key.der"))
        _openssl("x509", "-in", self.client_pem.cert, "-outform", "DER",
                 "-out", self.client_der.cert, cwd=self.dir)
        _openssl("pkey", "-in", self.client_pem.key, "-outform", "DER",
                 "-out", self.client_der.key, cwd=self.dir)

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _self_signed_ca(self, name, subject):
        _openssl("req", "-x509", *_NEWKEY, "-keyout", name + ".key",
                 "-out", name + ".pem", "-subj", subject, "-days", "30",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)

    def _self_signed(self, name, subject, sans):
        _openssl("req", "-x509", *_NEWKEY, "-keyout", name + ".key",
                 "-out", name + ".pem", "-subj", subject, "-days", "30",
                 "-addext", "subjectAltName=" + sans, cwd=self.dir)
        return Pair(self._path(name + ".pem"), self._path(name + ".key"))

    def _signed(self, name, subject, sans, days=30, ca="ca", extensions=None):
        _openssl("req", "-new", *_NEWKEY, "-keyout", name + ".key",
                 "-out", name + ".csr", "-subj", subject, cwd=self.dir)
        lines = []
        if sans:
            lines.append("subjectAltName=" + sans)
        if extensions:
            lines.append(extensions)
        ext = self._path(name + ".ext")
        with open(ext, "w") as f:
            f.write("\n".join(lines) + "\n")
        # A negative validity makes the end date lie before today: expired.
        _openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem",
                 "-CAkey", ca + ".key", "-CAcreateserial", "-days", str(days),
                 "-extfile", ext, "-out", name + ".pem", cwd=self.dir)
        return Pair(self._path(name + ".pem"), self._path(name + ".key"))

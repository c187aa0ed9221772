"""nginx from Debian's package, started from a configuration in a temporary
directory on a free loopback port and stopped by its PID.

    server = Nginx(workdir, '''
        server {
            listen 127.0.0.1:{port} ssl;
            ssl_certificate ...; ssl_certificate_key ...;
            root ...;
        }''')
    server.start()      # server.port is the port it listens on
    ...
    server.stop()

Every "{port}" in the server blocks is replaced by the chosen port; with
`nports` above 1, "{port0}", "{port1}"... name the ports of server.ports
("{port}" is the first). Other braces are left alone. The access log names
the connection serial number of each request, so tests can see whether
requests shared a connection.
"""

import os
import shutil
import subprocess
import time

from kivotest import free_ports, stop_process, wait_for_port

_CONFIG = """\
{user}
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
events {{ worker_connections 64; }}
http {{
    default_type application/octet-stream;
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    log_format conn '$connection $ssl_server_name $ssl_protocol "$request" $status';
    access_log {dir}/access.log conn;
    sendfile on;
    ssl_protocols TLSv1.2 TLSv1.3;
{servers}
}}
"""


class Nginx:
    def __init__(self, workdir, servers, nports=1):
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        self.servers = servers
        self.nports = nports
        self.proc = None
        self.ports = []

    @property
    def port(self):
        return self.ports[0]

    def _config(self):
        text = self.servers
        for i, port in enumerate(self.ports):
            text = text.replace("{port%d}" % i, str(port))
        text = text.replace("{port}", str(self.ports[0]))
        user = "user root root;" if os.geteuid() == 0 else ""
        return _CONFIG.format(user=user, dir=self.dir, servers=text)

    def start(self):
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(binary):
            raise RuntimeError("nginx is missing (Debian package nginx)")
        # Another process may take the probed port before nginx binds it:
        # then nginx exits at once and another port is tried.
        for _ in range(5):
            self.ports = free_ports(self.nports)
            conf = os.path.join(self.dir, "nginx.conf")
            with open(conf, "w") as f:
                f.write(self._config())
            self.proc = subprocess.Popen([binary, "-p", self.dir, "-e", self.dir + "/error.log",
                                          "-c", conf],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if all(wait_for_port(p, self.proc, "nginx") for p in self.ports):
                return
            self.proc.wait()
        raise RuntimeError("nginx would not start:\n" + self.error_log())

    def stop(self):
        stop_process(self.proc)
        self.proc = None

    def _busy_connections(self):
        """How many accepted connections on nginx's ports it has not closed
        yet (established, or closed by the client only), from /proc/net/tcp."""
        ports = {"%04X" % p for p in self.ports}
        busy = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                fields = row.split()
                # 01 ESTABLISHED, 03 SYN_RECV, 08 CLOSE_WAIT
                if fields[1].rsplit(":", 1)[1] in ports and fields[3] in ("01", "03", "08"):
                    busy += 1
        return busy

    def access_log(self, at_least=0):
        """The lines of the access log: 'connection server-name tls-version
        "request" status' ("-" for what a request does not have).
        nginx writes a request's line after handing its reply to the kernel,
        so a client can exit before the line is there; but nginx always logs
        a request before it closes its connection. So the log is read once
        every connection to nginx is closed on its side (waiting up to 10 s),
        and, with at_least, once it has that many lines."""
        deadline = time.monotonic() + 10
        while True:
            try:
                with open(os.path.join(self.dir, "access.log")) as f:
                    lines = f.read().splitlines()
            except OSError:
                lines = []
            if time.monotonic() > deadline:
                return lines
            if len(lines) >= at_least and not self._busy_connections():
                return lines
            time.sleep(0.01)

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

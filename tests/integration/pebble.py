"""Debian's pebble as the ACME CA of the integration tests, with pebble-challtestsrv as its DNS
(every name resolves to loopback). Pebble refuses a share of nonces and reuses valid
authorizations, so the client's retries and authorization skipping are exercised."""
import json
import os
import shutil
import socket
import ssl
import subprocess
import urllib.request

from fakes.harness import wait_until

PEBBLE = shutil.which("pebble")
CHALLTESTSRV = shutil.which("pebble-challtestsrv")


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Pebble:
    def __init__(self, folder, ca, http_port=43251, tls_port=43252, ocsp_url="", validity=0):
        self.folder = folder
        self.ca = ca
        self.http_port = http_port
        self.tls_port = tls_port
        self.ocsp_url = ocsp_url
        self.validity = validity
        self.port = free_port()
        self.mgmt = free_port()
        self.dns = free_port(socket.SOCK_DGRAM)
        self.directory = f"https://127.0.0.1:{self.port}/dir"
        self.context = ssl.create_default_context(cafile=str(ca.cert))
        self.procs = []

    def start(self):
        cert, key = self.ca.issue("pebble", ("127.0.0.1", "localhost"))
        config = self.folder / "pebble.json"
        settings = {
            "listenAddress": f"127.0.0.1:{self.port}",
            "managementListenAddress": f"127.0.0.1:{self.mgmt}",
            "certificate": str(cert), "privateKey": str(key),
            "httpPort": self.http_port, "tlsPort": self.tls_port,
            "ocspResponderURL": self.ocsp_url, "externalAccountBindingRequired": False}
        if self.validity:
            settings["certificateValidityPeriod"] = self.validity
        config.write_text(json.dumps({"pebble": settings}))
        log = open(self.folder / "pebble.log", "wb")
        # Every name resolves to loopback, where the challenge servers listen.
        self.procs.append(subprocess.Popen(
            [CHALLTESTSRV, "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
             "-dns01", f"127.0.0.1:{self.dns}", "-http01", "", "-https01", "", "-tlsalpn01", "",
             "-management", f"127.0.0.1:{free_port()}"],
            stdout=log, stderr=subprocess.STDOUT))
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="30",
                   PEBBLE_AUTHZREUSE="100")
        self.procs.append(subprocess.Popen(
            [PEBBLE, "-config", str(config), "-dnsserver", f"127.0.0.1:{self.dns}"],
            stdout=log, stderr=subprocess.STDOUT, env=env, cwd=self.folder))
        wait_until(lambda: port_open(self.port) and port_open(self.mgmt), timeout=20,
                   what="pebble listening")

    def stop(self):
        for p in reversed(self.procs):
            stop(p)

    def management(self, path):
        url = f"https://127.0.0.1:{self.mgmt}{path}"
        with urllib.request.urlopen(url, context=self.context, timeout=10) as r:
            return r.read()

    def cert_status(self, serial_hex):
        return json.loads(self.management(f"/cert-status-by-serial/{serial_hex}"))["Status"]

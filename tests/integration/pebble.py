"""Debian's pebble as the ACME CA of the integration tests, with pebble-challtestsrv as its DNS
(every name resolves to loopback). Pebble refuses a share of nonces and reuses valid
authorizations, so the client's retries and authorization skipping are exercised."""
import fcntl
import json
import os
import shutil
import socket
import ssl
import subprocess
import time
import urllib.request

import pytest

from fakes.harness import wait_until

PORTS_LOCK = "/tmp/quelt-challenge-ports.lock"
PORTS_LOCK_WAIT = 900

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


def listening_inodes(port):
    """Socket inodes that listen on the TCP port, on any local address."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def port_holder(port):
    """Names the process that listens on the port, or None when the port can be bound."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return None
        except OSError:
            pass
    targets = {f"socket:[{inode}]" for inode in listening_inodes(port)}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") in targets for fd in fds):
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                return f"process {pid} ({command})"
        except OSError:
            continue
    return "another process (no listener: a connection uses the port)"


class ChallengePortsTurn:
    """This process's turn at the fixed challenge ports, which the client's certificate manager
    and pebble's default challenges use: test runs of other checkouts on this machine wait."""

    def __enter__(self):
        self.file = open(PORTS_LOCK, "a")
        deadline = time.monotonic() + PORTS_LOCK_WAIT
        while True:
            try:
                fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except BlockingIOError:
                if time.monotonic() > deadline:
                    self.file.close()
                    pytest.fail(f"another test run held {PORTS_LOCK} for {PORTS_LOCK_WAIT} s",
                                pytrace=False)
                time.sleep(0.5)

    def __exit__(self, *exc):
        self.file.close()  # the ports are free again for another run


def require_free(ports, wait=90):
    """Fails the test at once, naming the holder, when another program listens on one of the
    ports: the CA would check that program's answers and the order would only fail after retries.
    The fixed ports lie in the ephemeral range, so a connection of the machine may hold one for
    its life and its TIME_WAIT (60 s): that is waited out."""
    deadline = time.monotonic() + wait
    for what, port in ports:
        while (holder := port_holder(port)) is not None:
            if holder.startswith("process") or time.monotonic() > deadline:
                pytest.fail(f"{what} port {port} is held by {holder}", pytrace=False)
            time.sleep(0.2)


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

    def challenge_ports(self):
        return (("HTTP-01 challenge", self.http_port), ("TLS-ALPN-01 challenge", self.tls_port))

    def start(self):
        require_free(self.challenge_ports())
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
        wait_until(self.listening, timeout=60, what="pebble listening")

    def listening(self):
        # A process that ended (such as on a port taken since it was picked) says why in its log.
        if any(p.poll() is not None for p in self.procs):
            log = (self.folder / "pebble.log").read_text(errors="replace")
            pytest.fail(f"pebble or its DNS server exited:\n{log[-2000:]}", pytrace=False)
        return port_open(self.port) and port_open(self.mgmt)

    def stop(self):
        for p in reversed(self.procs):
            stop(p)

    def management(self, path):
        url = f"https://127.0.0.1:{self.mgmt}{path}"
        with urllib.request.urlopen(url, context=self.context, timeout=10) as r:
            return r.read()

    def cert_status(self, serial_hex):
        return json.loads(self.management(f"/cert-status-by-serial/{serial_hex}"))["Status"]

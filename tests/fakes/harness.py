"""Test-side API of the fakes: context managers that run each fake as a subprocess on free
loopback ports and stop it by PID, a test CA, and clients for the control endpoints."""
import base64
import contextlib
import json
import os
import pathlib
import select
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from tlsutil import TestCA, make_test_ca  # noqa: F401  (re-exported)

HERE = pathlib.Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
START_TIMEOUT = 15.0
STOP_TIMEOUT = 5.0

# Control requests go straight to loopback, whatever proxy the environment names.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class ControlError(RuntimeError):
    pass


def wait_until(predicate, timeout=10.0, interval=0.05, what="condition"):
    """Polls `predicate` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class Control:
    """JSON client of a fake's control endpoint."""

    def __init__(self, port, host="127.0.0.1"):
        self.base = f"http://{host}:{port}"

    def call(self, method, path, body=None, timeout=30.0):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with _opener.open(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as exc:
            raise ControlError(f"{method} {path}: {exc.code} {exc.read().decode()}") from None

    def get(self, path):
        return self.call("GET", path)

    def post(self, path, body=None, timeout=30.0):
        return self.call("POST", path, body or {}, timeout=timeout)

    def state(self):
        return self.get("/state")

    def requests(self, path=None):
        return self.post("/requests", {} if path is None else {"path": path})

    def clear(self):
        return self.post("/clear")

    def config(self, **options):
        return self.post("/config", options)

    def override(self, path, status=200, body=None, raw=None, count=1, hang=False, delay=0):
        """The next `count` requests to `path` get this reply instead of the normal one, after
        `delay` seconds."""
        entry = {"path": path, "status": status, "count": count, "hang": hang, "delay": delay}
        if raw is not None:
            entry["raw"] = raw
        else:
            entry["body"] = body if body is not None else {}
        return self.post("/override", entry)


def _data_arg(data):
    if isinstance(data, str):
        data = data.encode()
    return {"data_b64": base64.b64encode(data).decode()}


class EdgeControl(Control):
    """Control of the fake edge server (see edge.py for what each call does)."""

    def session(self):
        state = self.state()
        return next((s for s in state["sessions"] if s["id"] == state["current"]), None)

    def open_conns(self):
        return [c for c in self.state()["conns"] if c["open"]]

    def wait_conns(self, count, timeout=15.0):
        return wait_until(lambda: len(self.open_conns()) >= count and self.open_conns(),
                          timeout, what=f"{count} data connection(s)")

    def listen(self, protocol="tcp", host="", port=0, client_addr="peer"):
        """A public listener whose connections become flows of the key; returns its port."""
        return self.post("/listen", {"protocol": protocol, "host": host, "port": port,
                                     "client_addr": client_addr})["port"]

    def listener_port(self, host, port, protocol="tcp"):
        for entry in self.state()["listeners"]:
            if (entry["protocol"], entry["host"], entry["srcPort"]) == (protocol, host, port):
                return entry["port"]
        return None

    def vhost(self, kind, port=0, off=False):
        """The shared public port of all domains: "http" by Host, "tls" by SNI."""
        return self.post("/vhost", {"kind": kind, "port": port, "off": off})

    def target(self, protocol, host, port, target):
        """Client-opened flows of this key are relayed to the TCP address `target`."""
        return self.post("/target", {"protocol": protocol, "host": host, "port": port,
                                     "target": target})

    def drop(self, conn=None):
        return self.post("/drop", {"conn": conn})["dropped"]

    def pause(self, conn=None, paused=True):
        """The server stops (or resumes) reading a data connection."""
        return self.post("/pause", {"conn": conn, "paused": paused})

    def end_session(self):
        return self.post("/end-session")

    def inject(self, conn=None, raw=None, count=1, distinct=False, wait=True, **frame):
        """Sends a frame (type, connID, flowID, data, client_addr, version, dataLen, ...) or raw
        bytes on a data connection (default: the first open one of the current session); the
        frame `count` times, with `distinct` under connID + i each; with `wait` false the call
        does not wait for the client to take the bytes."""
        body = {"conn": conn, "count": count, "distinct": distinct, "wait": wait}
        if raw is not None:
            body["raw_b64"] = base64.b64encode(raw).decode()
        else:
            if "data" in frame:
                frame.update(_data_arg(frame.pop("data")))
            body["frame"] = frame
        return self.post("/inject", body)

    def open_flow(self, protocol="tcp", host="", port=0, client_addr="", data=b"", ready=True,
                  flow_id=None):
        body = {"protocol": protocol, "host": host, "port": port, "client_addr": client_addr,
                "ready": ready, **_data_arg(data)}
        if flow_id is not None:
            body["flowID"] = flow_id
        return self.post("/flow/open", body)["id"]

    def send(self, flow, data):
        return self.post("/flow/send", {"id": flow, **_data_arg(data)})

    def recv(self, flow, size=1, timeout=5.0):
        """Waits for `size` bytes (or the flow's end); returns the reply with "data" as bytes."""
        reply = self.post("/flow/recv", {"id": flow, "size": size, "timeout": timeout},
                          timeout=timeout + 30)
        reply["data"] = base64.b64decode(reply.pop("data_b64"))
        return reply

    def burst(self, host, port, flows, payloads, concurrency=100, timeout=5.0, heads=False,
              protocol="tcp"):
        """HTTP requests on flows of their own: `flows` lists (client address, payload index)
        into `payloads`. The statuses (None when not answered within `timeout`), with `heads`
        also the answer heads."""
        body = {"protocol": protocol, "host": host, "port": port, "flows": [list(f) for f in flows],
                "payloads": [base64.b64encode(p if isinstance(p, bytes) else p.encode()).decode()
                             for p in payloads],
                "concurrency": concurrency, "timeout": timeout, "heads": heads}
        reply = self.post("/flow/burst", body, timeout=600)
        return (reply["statuses"], reply["heads"]) if heads else reply["statuses"]

    def close_flow(self, flow):
        return self.post("/flow/close", {"id": flow})

    def mgmt(self, method, path, json_body=None, body=None, headers=(), timeout=10.0, **key):
        """One management-API request over a new flow; returns status, headers, body, json."""
        arg = {"method": method, "path": path, "headers": [list(h) for h in headers],
               "timeout": timeout, **key}
        if json_body is not None:
            arg["json"] = json_body
        elif body is not None:
            arg["body"] = body
        return self.post("/mgmt", arg, timeout=timeout + 30)


class ServiceControl(Control):
    """Control of the fake service web API (see service.py)."""

    def confirm(self, token=None, error=None):
        """Completes the latest (or the given) browser identification; with `error`, refuses it."""
        body = {} if token is None else {"token": token}
        if error:
            body["error"] = error
        return self.post("/confirm", body)

    def add_server(self, hostname, region, server_host, server_key, **fields):
        """An edge server in the list; joining it answers `server_host` and `server_key`."""
        return self.post("/add-server", {"hostname": hostname, "region": region,
                                         "server_host": server_host, "server_key": server_key,
                                         **fields})


class DohControl(Control):
    """Control of the fake DNS-over-HTTPS resolver (see doh.py)."""

    def records(self, **records):
        return self.post("/records", records)


class FakeProcess:
    """A running fake: its ports, its control client and its CA."""

    def __init__(self, proc, info, control, host):
        self.proc = proc
        self.pid = proc.pid
        self.info = info
        self.host = host
        self.port = info["api_port"]
        self.control_port = info["control_port"]
        self.scheme = info["scheme"]
        self.ca = info.get("ca")
        self.control = control
        self.address = f"{host}:{self.port}"
        self.url = f"{self.scheme}://{self.address}"


def _start(script, args, control_cls, host="127.0.0.1", env=None):
    cmd = [PYTHON, str(HERE / script), "--host", host, *args]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env={**os.environ, **(env or {})})
    deadline = time.monotonic() + START_TIMEOUT
    line = b""
    try:
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or proc.poll() is not None:
                raise RuntimeError(f"{script} did not start (exit {proc.poll()}): {line!r}")
            ready, _, _ = select.select([proc.stdout], [], [], left)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    continue
                line += chunk
        info = json.loads(line)
    except BaseException:
        _stop(proc)
        raise
    return FakeProcess(proc, info, control_cls(info["control_port"], host), host)


def _stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=STOP_TIMEOUT)
    if proc.stdout:
        proc.stdout.close()


def _tls_args(tls, ca_dir, names):
    if not tls:
        return []
    args = ["--tls", "--ca-dir", str(ca_dir or tempfile.mkdtemp(prefix="quelt-ca-"))]
    for name in names:
        args += ["--name", name]
    return args


@contextlib.contextmanager
def running(script, args, control_cls, **kw):
    fake = _start(script, args, control_cls, **kw)
    try:
        yield fake
    finally:
        _stop(fake.proc)


def start_edge(tls=True, ca_dir=None, names=(), server_keys=("test-key",), pool_size=2,
               tokens=(), keepalive_interval=30.0, extra_args=()):
    """Context manager: the fake edge server. With tls, its certificate comes from the CA in
    `ca_dir` (SSL_CERT_FILE = <ca_dir>/ca.pem)."""
    args = [*_tls_args(tls, ca_dir, names), "--pool-size", str(pool_size),
            "--keepalive-interval", str(keepalive_interval), *extra_args]
    for key in server_keys:
        args += ["--server-key", key]
    for token in tokens:
        args += ["--token", token]
    return running("edge.py", args, EdgeControl)


def start_service(tls=True, ca_dir=None, names=(), extra_args=()):
    """Context manager: the fake service web API."""
    return running("service.py", [*_tls_args(tls, ca_dir, names), *extra_args], ServiceControl)


def start_doh(ca_dir=None, names=("doh.test",), records=None, extra_args=()):
    """Context manager: the fake DNS-over-HTTPS resolver (always TLS). `records` maps a name to
    {"A": [...], "AAAA": [...], "CNAME": [...], "TXT": [...]}."""
    args = [*_tls_args(True, ca_dir, names), *extra_args]
    if records:
        args += ["--records", json.dumps(records)]
    return running("doh.py", args, DohControl)


def client_env(ca_dir, **extra):
    """Environment for the client under test: trusts the test CA, no proxies."""
    env = {k: v for k, v in os.environ.items() if k.lower() not in (
        "http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env["SSL_CERT_FILE"] = str(pathlib.Path(ca_dir) / "ca.pem")
    env.update({k: str(v) for k, v in extra.items()})
    return env


if __name__ == "__main__":
    sys.exit("import this module from tests; run edge.py, service.py or doh.py directly")

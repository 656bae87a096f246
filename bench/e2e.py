#!/usr/bin/python3
"""End-to-end benchmark of the client: `quelt start` against the benchmark edge (bench_edge,
built from the protocol package's server side) over TLS on loopback, measured side by side with
direct loopback, an `ssh -R` reverse tunnel and a plain TLS relay (two socat hops).

Figures: bulk throughput of one flow and of 100 flows, median and p99 latency of small HTTP
requests (through a TCP rule, and through an HTTP rule's handler chain), client CPU per GB beside
the OpenSSH client's for the same transfer, and client resident memory per idle flow with 10,000
flows open. Web sites: a large download and upload (checked byte for byte) and small GETs
through an HTTP rule proxying to nginx, a file rule (`webRoot`, uploads passed on to nginx) and
an HTTPS rule with a custom certificate (TLS ends in the client), beside nginx direct and through
`ssh -R` (its TLS port for the HTTPS rule); for each quelt transfer the edge's count of payload
bytes per Data frame and of data-connection bytes per payload byte. The paths take turns in rounds (one flow's pull, then the small requests of each),
so that the shared machine's changing speed weighs on all of them alike. Prints each figure, each
ratio, and each target with "met" or "not met".

  bench/e2e.py --quelt build/quelt [--edge build/bench/bench_edge] [--quick] [--curl]
"""
import argparse
import json
import os
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MB = 1 << 20
GB = 1 << 30


# ---- upstream servers (run as child processes: `e2e.py serve KIND PORTFILE`) -------------------

def serve(kind, port_file):
    """bulk: reads a decimal byte count and a newline, sends that many bytes, closes.
    http: answers every request on a kept-alive connection with a 2-byte body.
    echo: sends back what it reads (the idle-flow target)."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4096)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    if kind == "echo":
        import selectors
        sel = selectors.DefaultSelector()
        sel.register(srv, selectors.EVENT_READ)
        while True:
            for key, _ in sel.select():
                if key.fileobj is srv:
                    c, _ = srv.accept()
                    c.setblocking(False)
                    sel.register(c, selectors.EVENT_READ)
                else:
                    try:
                        data = key.fileobj.recv(65536)
                    except OSError:
                        data = b""
                    if data:
                        key.fileobj.send(data)
                    else:
                        sel.unregister(key.fileobj)
                        key.fileobj.close()
    handler = {"bulk": serve_bulk, "http": serve_http}[kind]
    while True:
        c, _ = srv.accept()
        threading.Thread(target=handler, args=(c,), daemon=True).start()


def serve_bulk(c):
    with c:
        line = b""
        while not line.endswith(b"\n"):
            part = c.recv(64)
            if not part:
                return
            line += part
        left = int(line)
        chunk = b"x" * MB
        try:
            while left > 0:
                n = c.send(memoryview(chunk)[:min(left, len(chunk))])
                left -= n
        except OSError:
            pass


def serve_http(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok"
    buf = b""
    with c:
        while True:
            while b"\r\n\r\n" not in buf:
                part = c.recv(65536)
                if not part:
                    return
                buf += part
            _, buf = buf.split(b"\r\n\r\n", 1)
            c.sendall(reply)


# ---- measurements ----------------------------------------------------------------------------

def connect(port, tls_name=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if tls_name:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s, server_hostname=tls_name)
    return s


def pull(port, nbytes):
    with connect(port) as s:
        s.sendall(b"%d\n" % nbytes)
        buf = bytearray(4 * MB)
        got = 0
        while got < nbytes:
            n = s.recv_into(buf)
            if n == 0:
                break
            got += n
        return got


def bulk(port, total, flows):
    per = total // flows
    results = [0] * flows

    def one(i):
        results[i] = pull(port, per)

    start = time.perf_counter()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(flows)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if sum(results) != per * flows:
        raise RuntimeError(f"bulk: {sum(results)} of {per * flows} bytes arrived")
    return per * flows / elapsed


def latency_samples(port, host, count, warmup=50, tls=False):
    """Round-trip times of `count` small requests on one kept-alive connection."""
    request = b"GET /ping HTTP/1.1\r\nHost: %s\r\n\r\n" % host.encode()
    times = []
    with connect(port, host if tls else None) as s:
        for i in range(count + warmup):
            t0 = time.perf_counter()
            s.sendall(request)
            buf = b""
            while not (b"\r\n\r\n" in buf and buf.endswith(b"ok")):
                part = s.recv(65536)
                if not part:
                    raise RuntimeError("latency: connection closed")
                buf += part
            if i >= warmup:
                times.append(time.perf_counter() - t0)
    return times


def percentiles(times):
    times = sorted(times)
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


def latency(port, host, count, tls=False):
    return percentiles(latency_samples(port, host, count, warmup=50 if count > 1 else 0, tls=tls))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def idle_flows(port, pid, count):
    before = rss_bytes(pid)
    socks = []
    for _ in range(count):
        socks.append(connect(port))
    # Every flow must work: one byte through each and back.
    for s in socks:
        s.sendall(b"!")
    bad = 0
    for s in socks:
        try:
            if s.recv(1) != b"!":
                bad += 1
        except OSError:
            bad += 1
    time.sleep(1)
    after = rss_bytes(pid)
    for s in socks:
        s.close()
    return (after - before) / count, bad


# ---- web sites: nginx behind each rule kind, transfers, the edge's frame counts ----------

# (figure name, rule domain, flow port, the nginx port its peers use)
WEB_RULES = (("HTTP rule", "web.test", 80, "http"), ("file rule", "files.test", 80, "http"),
             ("HTTPS rule", "secure.test", 443, "https"))


def make_cert(folder, name):
    key, cert = os.path.join(folder, f"{name}.key"), os.path.join(folder, f"{name}.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}", "-days", "1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def start_nginx(procs, web, size):
    """nginx on loopback, plain and TLS, serving `big.bin` (`size` random bytes) and `ping`
    ("ok") from www/, and taking PUTs below /upload/ into dav/upload/."""
    www = os.path.join(web, "www")
    for sub in ("www", "dav", "body", "proxy", "fcgi", "uwsgi", "scgi", "logs"):
        os.makedirs(os.path.join(web, sub))
    with open(os.path.join(www, "big.bin"), "wb") as f:
        for left in range(size, 0, -16 * MB):
            f.write(os.urandom(min(left, 16 * MB)))
    with open(os.path.join(www, "ping"), "w") as f:
        f.write("ok")
    cert, key = make_cert(web, "secure.test")
    ports = {"http": free_port(), "https": free_port()}
    conf = os.path.join(web, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""user root;
worker_processes 2;
daemon off;
pid {web}/nginx.pid;
error_log {web}/logs/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path {web}/body;
  proxy_temp_path {web}/proxy;
  fastcgi_temp_path {web}/fcgi;
  uwsgi_temp_path {web}/uwsgi;
  scgi_temp_path {web}/scgi;
  server {{
    listen 127.0.0.1:{ports["http"]};
    listen 127.0.0.1:{ports["https"]} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {www};
    location /upload/ {{
      root {web}/dav;
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
      client_body_buffer_size 1m;
    }}
  }}
}}
""")
    procs.start(["nginx", "-p", web, "-e", f"{web}/logs/error.log", "-c", conf],
                stderr=subprocess.DEVNULL)
    for port in ports.values():
        wait_port(port)
    return ports, www, (cert, key)


def curl(args):
    t0 = time.perf_counter()
    subprocess.run(["curl", "-sSf", "--http1.1", "-k"] + args, check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def read_head(s):
    """The status and headers of one answer, and the body bytes read with them."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        part = s.recv(65536)
        if not part:
            raise RuntimeError("connection closed before the answer's head")
        buf += part
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    return int(lines[0].split()[1]), headers, rest


_landing = {}


def landing(size):
    """One buffer per size, faulted in before any clock runs and used again by every download:
    a fresh page costs more here than the bytes that fill it."""
    if size not in _landing:
        buf = bytearray(size)
        view = memoryview(buf)
        for i in range(0, size, 4096):
            view[i] = 1
        _landing[size] = buf
    return _landing[size]


def fetch(scheme, host, port, data):
    """Downloads big.bin (`data`) into memory with large reads. curl writing the body to a file
    reaches about half of what the direct path carries, so it would bound every path alike."""
    body = landing(len(data))
    t0 = time.perf_counter()
    with connect(port, host if scheme == "https" else None) as s:
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                  % host.encode())
        status, headers, rest = read_head(s)
        size = int(headers.get("content-length", -1))
        if status != 200 or size != len(data) or len(rest) > size:
            raise RuntimeError(f"download: status {status}, {size} bytes")
        body[:len(rest)] = rest
        view, got = memoryview(body), len(rest)
        while got < size:
            n = s.recv_into(view[got:], min(size - got, 4 * MB))
            if n == 0:
                raise RuntimeError(f"download: closed after {got} of {size} bytes")
            got += n
    secs = time.perf_counter() - t0
    if body != data:
        raise RuntimeError("download: the bytes differ from what was sent")
    return secs


def put(scheme, host, port, path, big, data):
    """Uploads `data` (the contents of the file `big`): over plain TCP by sendfile, over TLS in
    1 MiB writes."""
    t0 = time.perf_counter()
    with connect(port, host if scheme == "https" else None) as s:
        s.sendall(b"PUT %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n"
                  b"Connection: close\r\n\r\n" % (path.encode(), host.encode(), len(data)))
        if scheme == "https":
            view = memoryview(data)
            for i in range(0, len(data), MB):
                s.sendall(view[i:i + MB])
        else:
            with open(big, "rb") as f:
                s.sendfile(f)
        status, _, _ = read_head(s)
    secs = time.perf_counter() - t0
    if status not in (200, 201, 204):
        raise RuntimeError(f"upload: status {status}")
    return secs


def web_transfer(kind, scheme, host, port, web, www, tag, data, use_curl):
    """One download of big.bin or one upload of it; the bytes that arrived are compared with it
    after the clock stopped. Returns the seconds taken."""
    big = os.path.join(www, "big.bin")
    if kind == "download" and not use_curl:
        return fetch(scheme, host, port, data)
    base = f"{scheme}://{host}:{port}"
    resolve = ["--resolve", f"{host}:{port}:127.0.0.1"]
    if scheme == "https":
        # The cheapest suite for curl on every path alike: curl's own decryption otherwise bounds
        # the transfer (direct included) before the path does.
        resolve += ["--tls13-ciphers", "TLS_AES_128_GCM_SHA256"]
    if kind == "download":
        out = os.path.join(web, f"down-{tag}")
        secs = curl(resolve + ["-o", out, f"{base}/big.bin"])
    else:
        out = os.path.join(web, "dav", "upload", tag)
        if use_curl:
            secs = curl(resolve + ["-o", "/dev/null", "-H", "Expect:", "-T", big,
                                   f"{base}/upload/{tag}"])
        else:
            secs = put(scheme, host, port, f"/upload/{tag}", big, data)
    same = subprocess.run(["cmp", "-s", big, out]).returncode == 0
    os.remove(out)
    if not same:
        raise RuntimeError(f"{kind} {tag}: the bytes differ from what was sent")
    return secs


def edge_frames(api_port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", api_port), timeout=10)) as s:
        s.sendall(b"GET /api/v1.0/bench/frames HTTP/1.1\r\nHost: edge\r\nConnection: close\r\n\r\n")
        buf = b""
        while True:
            part = s.recv(65536)
            if not part:
                break
            buf += part
    return json.loads(buf.split(b"\r\n\r\n", 1)[1])


def frames_delta(before, after, direction):
    return {k: after[direction][k] - before[direction][k] for k in after[direction]}


# ---- the paths under test --------------------------------------------------------------------

class Procs:
    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            p.wait()


def wait_port(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def upstream(procs, tmp, kind):
    port_file = os.path.join(tmp, f"{kind}.port")
    procs.start([sys.executable, __file__, "serve", kind, port_file])
    deadline = time.time() + 10
    while not os.path.exists(port_file):
        if time.time() > deadline:
            raise RuntimeError(f"{kind} upstream did not start")
        time.sleep(0.02)
    return int(open(port_file).read())


def start_quelt(procs, tmp, args, ups, nginx):
    """The edge maps one public port per upstream to a TCP rule of the client, one to the HTTP
    rule "bench.test" (reverse proxy to the http upstream) and one to each rule of WEB_RULES
    (nginx behind them)."""
    ca = os.path.join(tmp, "edge-ca.pem")
    publics = {k: free_port() for k in ups}
    maps = [f"{publics[k]}=:{publics[k]}" for k in ups] + ["0=bench.test:80"]
    maps += [f"0={domain}:{port}" for _, domain, port, _ in WEB_RULES]
    edge_cmd = [args.edge, "--ca-out", ca, "--pool", "4"]
    for m in maps:
        edge_cmd += ["--map", m]
    edge = procs.start(edge_cmd, stdout=subprocess.PIPE, text=True)
    api_port, any_port = None, []  # the "0=" maps in the order given
    while api_port is None or len(any_port) < 1 + len(WEB_RULES):
        line = edge.stdout.readline()
        if not line:
            raise RuntimeError("bench_edge ended")
        words = line.split()
        if words[0] == "api":
            api_port = int(words[1])
        elif words[0] == "map" and words[2] == "0":
            any_port.append(int(words[1]))
    http_public = any_port[0]
    web_publics = {name: p for (name, _, _, _), p in zip(WEB_RULES, any_port[1:])}
    cfg_dir = os.path.join(tmp, "quelt")
    os.makedirs(cfg_dir)
    cert, key = nginx["cert"]
    shutil.copy(cert, os.path.join(cfg_dir, "secure.pem"))
    shutil.copy(key, os.path.join(cfg_dir, "secure.key"))
    web_port = nginx["ports"]["http"]
    cfg = {
        "version": "", "unmanaged": True, "serverKey": "bench",
        "serverHost": f"127.0.0.1:{api_port}",
        "https": [
            {"domain": "bench.test", "destination": "127.0.0.1", "port": ups["http"]},
            {"domain": "web.test", "destination": "127.0.0.1", "port": web_port},
            {"domain": "files.test", "webRoot": nginx["www"], "destination": "127.0.0.1",
             "port": web_port},
            {"domain": "secure.test", "ca": "secure.pem", "privateKey": "secure.key",
             "destination": "127.0.0.1", "port": web_port},
        ],
        "ports": [{"port": publics[k], "destination": "127.0.0.1", "dstPort": ups[k]}
                  for k in ups],
    }
    cfg_path = os.path.join(cfg_dir, "config.json")
    with open(cfg_path, "w") as f:
        json.dump(cfg, f)
    env = dict(os.environ, SSL_CERT_FILE=ca, HOME=tmp)
    log = open(os.path.join(tmp, "quelt.out"), "w")
    # The default trace level, as a user runs it (level 0 writes debug lines for every request).
    quelt = procs.start([args.quelt, "--config", cfg_path, "start"],
                        stdout=log, stderr=subprocess.STDOUT, env=env, cwd=tmp)
    # Ready once a request through each HTTP rule is answered.
    deadline = time.time() + 30
    checks = [(http_public, "bench.test", False)] + [
        (web_publics[name], domain, port == 443) for name, domain, port, _ in WEB_RULES]
    while checks:
        try:
            port, host, tls = checks[0]
            latency(port, host, 1, tls)
            checks.pop(0)
        except (OSError, RuntimeError, ssl.SSLError):
            if quelt.poll() is not None or time.time() > deadline:
                log.flush()
                sys.stderr.write(open(log.name).read()[-4000:])
                raise RuntimeError("quelt did not come up")
            time.sleep(0.2)
    return quelt, {k: publics[k] for k in ups}, http_public, web_publics, api_port


def start_ssh(procs, tmp, ups):
    sshd = shutil.which("sshd") or ("/usr/sbin/sshd" if os.path.exists("/usr/sbin/sshd") else None)
    if not sshd or not shutil.which("ssh"):
        return None
    d = os.path.join(tmp, "ssh")
    os.makedirs(d)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/host"], check=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/user"], check=True)
    shutil.copy(f"{d}/user.pub", f"{d}/authorized_keys")
    port = free_port()
    os.makedirs("/run/sshd", exist_ok=True)
    procs.start([sshd, "-D", "-e", "-p", str(port), "-o", "ListenAddress=127.0.0.1",
                 "-o", f"HostKey={d}/host", "-o", f"AuthorizedKeysFile={d}/authorized_keys",
                 "-o", "StrictModes=no", "-o", "PermitRootLogin=yes", "-o", "UsePAM=no",
                 "-o", f"PidFile={d}/pid"], stderr=subprocess.DEVNULL)
    wait_port(port)
    publics = {k: free_port() for k in ups}
    cmd = ["ssh", "-N", "-p", str(port), "-i", f"{d}/user", "-o", "StrictHostKeyChecking=no",
           "-o", f"UserKnownHostsFile={d}/known", "-o", "ExitOnForwardFailure=yes"]
    for k in ups:
        cmd += ["-R", f"127.0.0.1:{publics[k]}:127.0.0.1:{ups[k]}"]
    client = procs.start(cmd + [f"{os.environ.get('USER', 'root')}@127.0.0.1"],
                         stderr=subprocess.DEVNULL)
    for k in ups:
        wait_port(publics[k])
    # The OpenSSH client is the side that compares with quelt: its CPU time is measured too.
    publics["client_pid"] = client.pid
    return publics


def start_socat(procs, tmp, ups):
    if not shutil.which("socat"):
        return None
    key, cert = os.path.join(tmp, "relay.key"), os.path.join(tmp, "relay.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=localhost", "-days", "1"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    publics = {}
    for k in ups:
        tls_port, plain_port = free_port(), free_port()
        procs.start(["socat", f"OPENSSL-LISTEN:{tls_port},bind=127.0.0.1,reuseaddr,fork,"
                     f"cert={cert},key={key},verify=0", f"TCP:127.0.0.1:{ups[k]}"])
        procs.start(["socat", f"TCP-LISTEN:{plain_port},bind=127.0.0.1,reuseaddr,fork",
                     f"OPENSSL:127.0.0.1:{tls_port},verify=0"])
        wait_port(plain_port)
        publics[k] = plain_port
    return publics


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
        return
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--quelt", default=os.path.join(here, "..", "build", "quelt"))
    ap.add_argument("--edge", default=os.path.join(here, "..", "build", "bench", "bench_edge"))
    ap.add_argument("--quick", action="store_true", help="smaller transfers and flow counts")
    ap.add_argument("--curl", action="store_true",
                    help="web transfers by curl (body to a file) instead of the built-in client")
    args = ap.parse_args()
    args.quelt, args.edge = os.path.abspath(args.quelt), os.path.abspath(args.edge)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    total = (256 if args.quick else 2048) * MB
    requests = 500 if args.quick else 5000
    rounds = 4 if args.quick else 8
    flows = min(1000 if args.quick else 10_000, hard - 1000)

    web_size = 256 * MB
    web_rounds = 1 if args.quick else 3

    procs = Procs()
    tmp = tempfile.mkdtemp(prefix="quelt-e2e-")
    # The web sites' files live in memory, so the disk weighs on no path.
    web = tempfile.mkdtemp(prefix="quelt-e2e-web-", dir="/dev/shm" if os.path.isdir("/dev/shm")
                           else None)
    try:
        ups = {"bulk": upstream(procs, tmp, "bulk"), "http": upstream(procs, tmp, "http"),
               "echo": upstream(procs, tmp, "echo")}
        ng_ports, www, ng_cert = start_nginx(procs, web, web_size)
        nginx = {"ports": ng_ports, "www": www, "cert": ng_cert}
        quelt, q_ports, q_http, q_web, api_port = start_quelt(procs, tmp, args, ups, nginx)
        paths = {"direct": ups, "quelt": q_ports}
        # Where each web figure is taken: (port, host, scheme) per path.
        web_paths = {"direct": {}, "quelt": {}}
        for name, domain, port, ng in WEB_RULES:
            scheme = "https" if port == 443 else "http"
            web_paths["direct"][name] = (ng_ports[ng], domain, scheme)
            web_paths["quelt"][name] = (q_web[name], domain, scheme)
        for name, starter in (("ssh -R", start_ssh), ("TLS relay", start_socat)):
            try:
                fwd = dict(ups, web_http=ng_ports["http"], web_https=ng_ports["https"])
                got = starter(procs, tmp, fwd if name == "ssh -R" else ups)
                if got and name == "ssh -R":
                    web_paths[name] = {
                        rule: (got["web_" + ng], domain, "https" if port == 443 else "http")
                        for rule, domain, port, ng in WEB_RULES}
            except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
                print(f"{name}: not measured ({e})")
                got = None
            if got:
                paths[name] = got
            elif got is None:
                print(f"{name}: not measured (tool not installed)")

        # The paths take turns, round by round, so that a change in the machine's speed during
        # the run (these machines are shared) weighs on every path alike.
        figures = {name: {"bytes": 0, "secs": 0.0, "cpu": 0.0, "lat": []} for name in paths}
        lat_paths = [(name, ports["http"], "lat") for name, ports in paths.items()]
        lat_paths.insert(2, ("quelt", q_http, "lat_http_rule"))
        figures["quelt"]["lat_http_rule"] = []
        for r in range(rounds):
            for name, ports in paths.items():
                f = figures[name]
                client_pid = quelt.pid if name == "quelt" else ports.get("client_pid")
                cpu0 = cpu_seconds(client_pid) if client_pid else 0
                t0 = time.perf_counter()
                f["bytes"] += pull(ports["bulk"], total // rounds)
                f["secs"] += time.perf_counter() - t0
                if client_pid:
                    f["cpu"] += cpu_seconds(client_pid) - cpu0
            for name, port, key in lat_paths:
                figures[name][key] += latency_samples(port, "bench.test", requests // rounds,
                                                      warmup=50 if r == 0 else 5)
        for name, ports in paths.items():
            f = figures[name]
            if f["bytes"] != total // rounds * rounds:
                raise RuntimeError(f"bulk: {f['bytes']} of {total} bytes arrived over {name}")
            f["bulk1"] = f["bytes"] / f["secs"]
            if name == "quelt" or ports.get("client_pid"):
                f["cpu_per_gb"] = f["cpu"] / (f["bytes"] / GB)
            f["lat"] = percentiles(f["lat"])
            f["bulk100"] = bulk(ports["bulk"], total, 100)
        figures["quelt"]["lat_http_rule"] = percentiles(figures["quelt"]["lat_http_rule"])

        # Web sites: each round moves big.bin down and up once over every path and rule kind,
        # then takes small GETs over each.
        web_fig = {p: {rule: {"download": 0.0, "upload": 0.0, "lat": []} for rule in rules}
                   for p, rules in web_paths.items()}
        web_frames = {rule: {"download": [], "upload": []} for rule, _, _, _ in WEB_RULES}
        with open(os.path.join(www, "big.bin"), "rb") as f:
            big_data = f.read()
        if not args.curl:
            # The first large transfer of a process runs at a fraction of the later ones (its
            # memory is still being faulted in); it is not one of the timed ones.
            for scheme, ng in (("http", "http"), ("https", "https")):
                fetch(scheme, "web.test", ng_ports[ng], big_data)
        for r in range(web_rounds):
            for rule, _, _, _ in WEB_RULES:
                for kind, direction in (("download", "fromClient"), ("upload", "toClient")):
                    for p, rules in web_paths.items():
                        port, host, scheme = rules[rule]
                        before = edge_frames(api_port) if p == "quelt" else None
                        tag = f"{p.replace(' ', '')}-{rule.replace(' ', '')}-{r}"
                        web_fig[p][rule][kind] += web_transfer(kind, scheme, host, port, web,
                                                               www, tag, big_data, args.curl)
                        if before is not None:
                            web_frames[rule][kind].append(
                                frames_delta(before, edge_frames(api_port), direction))
            for p, rules in web_paths.items():
                for rule, (port, host, scheme) in rules.items():
                    web_fig[p][rule]["lat"] += latency_samples(
                        port, host, requests // web_rounds, warmup=50 if r == 0 else 5,
                        tls=scheme == "https")
        for p, rules in web_fig.items():
            for rule, f in rules.items():
                for kind in ("download", "upload"):
                    f[kind] = web_size * web_rounds / f[kind]
                f["lat"] = percentiles(f["lat"])
        per_flow, bad = idle_flows(q_ports["echo"], quelt.pid, flows)

        print(f"\n{'path':<12}{'1 flow MB/s':>14}{'100 flows MB/s':>16}"
              f"{'median us':>12}{'p99 us':>10}")
        for name, f in figures.items():
            print(f"{name:<12}{f['bulk1'] / MB:>14.0f}{f['bulk100'] / MB:>16.0f}"
                  f"{f['lat'][0] * 1e6:>12.1f}{f['lat'][1] * 1e6:>10.1f}")
        q, d = figures["quelt"], figures["direct"]
        hm, hp = q["lat_http_rule"]
        print(f"\nquelt HTTP rule (handler chain, reverse proxy): median {hm * 1e6:.1f} us, "
              f"p99 {hp * 1e6:.1f} us")
        print(f"added median latency over direct: TCP rule {(q['lat'][0] - d['lat'][0]) * 1e6:.1f}"
              f" us (target <= 100), HTTP rule {(hm - d['lat'][0]) * 1e6:.1f} us")
        print(f"one flow: {q['bulk1'] / GB:.2f} GB/s (target >= 1), "
              f"{q['bulk1'] / d['bulk1']:.2f}x direct")
        for other in ("ssh -R", "TLS relay"):
            if other in figures:
                o = figures[other]
                print(f"vs {other}: one flow {q['bulk1'] / o['bulk1']:.2f}x, 100 flows "
                      f"{q['bulk100'] / o['bulk100']:.2f}x (target >= 2x ssh -R), added median "
                      f"latency {(o['lat'][0] - d['lat'][0]) * 1e6:.1f} us")
        print(f"client CPU per GB (one flow): {q['cpu_per_gb']:.2f} s", end="")
        if "cpu_per_gb" in figures.get("ssh -R", {}):
            print(f", OpenSSH client {figures['ssh -R']['cpu_per_gb']:.2f} s")
        else:
            print()
        print(f"client memory per idle flow ({flows} flows): {per_flow / 1024:.1f} KB "
              f"(target <= 20), {bad} flows failed")

        client = "curl" if args.curl else "built-in client"
        print(f"\nweb sites ({web_rounds} x {web_size // MB} MiB each way, {client}, byte-exact)")
        print(f"{'path':<10}{'rule':<12}{'down MB/s':>11}{'up MB/s':>10}{'median us':>11}"
              f"{'p99 us':>9}")
        for p, rules in web_fig.items():
            for rule, f in rules.items():
                print(f"{p:<10}{rule:<12}{f['download'] / MB:>11.0f}{f['upload'] / MB:>10.0f}"
                      f"{f['lat'][0] * 1e6:>11.1f}{f['lat'][1] * 1e6:>9.1f}")
        print("\nquelt data connection per transfer (from the edge): payload bytes per Data frame,"
              " data-connection bytes per payload byte")
        shares = []
        for rule, kinds in web_frames.items():
            for kind, deltas in kinds.items():
                payload = sum(d["payload"] for d in deltas)
                frames_n = sum(d["dataFrames"] for d in deltas)
                wire = sum(d["bytes"] for d in deltas)
                per_frame = payload / frames_n if frames_n else 0
                per_byte = wire / payload if payload else float("inf")
                shares.append((rule, kind, payload / wire if wire else 0))
                print(f"  {rule:<12}{kind:<10}{per_frame:>8.0f} bytes/frame{per_byte:>8.3f}"
                      f" bytes/byte ({frames_n} Data frames)")

        def target(text, ratio, ok):
            print(f"  {text:<58}{ratio:>10}  {'met' if ok else 'not met'}")

        print("\ntargets")
        target("one flow >= 1 GB/s", f"{q['bulk1'] / GB:.2f} GB/s", q["bulk1"] >= GB)
        if "ssh -R" in figures:
            o = figures["ssh -R"]
            r1, r100 = q["bulk1"] / o["bulk1"], q["bulk100"] / o["bulk100"]
            target("one flow >= 2x ssh -R", f"{r1:.2f}x", r1 >= 2)
            target("100 flows >= 3x ssh -R", f"{r100:.2f}x", r100 >= 3)
            ssh_added = o["lat"][0] - d["lat"][0]
            for rule, added in (("TCP", q["lat"][0] - d["lat"][0]), ("HTTP", hm - d["lat"][0])):
                target(f"added latency, {rule} rule <= ssh -R's ({ssh_added * 1e6:.1f} us)",
                       f"{added / ssh_added:.2f}x" if ssh_added > 0 else "-",
                       added <= ssh_added)
            if "cpu_per_gb" in o:
                rc = q["cpu_per_gb"] / o["cpu_per_gb"] if o["cpu_per_gb"] > 0 else float("inf")
                target("client CPU per GB <= OpenSSH client's", f"{rc:.2f}x", rc <= 1)
        if "ssh -R" in web_fig:
            for rule, _, _, _ in WEB_RULES:
                need = 1.5 if rule == "HTTPS rule" else 2
                for kind in ("download", "upload"):
                    rt = web_fig["quelt"][rule][kind] / web_fig["ssh -R"][rule][kind]
                    target(f"{kind} through the {rule} >= {need:g}x ssh -R", f"{rt:.2f}x",
                           rt >= need)
            d_web, o_web = web_fig["direct"], web_fig["ssh -R"]
            for rule, _, _, _ in WEB_RULES:
                q_added = web_fig["quelt"][rule]["lat"][0] - d_web[rule]["lat"][0]
                o_added = o_web[rule]["lat"][0] - d_web[rule]["lat"][0]
                target(f"added latency, {rule} (nginx) <= ssh -R's ({o_added * 1e6:.1f} us)",
                       f"{q_added / o_added:.2f}x" if o_added > 0 else "-", q_added <= o_added)
        for rule, kind, share in shares:
            target(f"{rule} {kind}: >= 95 % of data-connection bytes are payload",
                   f"{share * 100:.1f} %", share >= 0.95)
        target("memory per idle flow <= 20 KB", f"{per_flow / 1024:.1f} KB", per_flow <= 20 * 1024)
        target(f"{flows} flows held without error", f"{bad} failed", bad == 0)
    finally:
        procs.stop()
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.rmtree(web, ignore_errors=True)


if __name__ == "__main__":
    main()

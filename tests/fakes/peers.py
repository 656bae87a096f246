"""Real peers on loopback for the integration tests, each stopped when its context ends: a TCP
server running a handler per connection, a static web server, and a SOCKS5 server."""
import contextlib
import shutil
import signal
import socket
import subprocess
import threading
import time

PYTHON = "/usr/bin/python3"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connects(port, host="127.0.0.1"):
    try:
        socket.create_connection((host, port), timeout=0.5).close()
        return True
    except OSError:
        return False


def _wait_listening(port, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not connects(port):
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not listening on port {port}")
        time.sleep(0.05)


@contextlib.contextmanager
def tcp_server(handle, host="127.0.0.1", port=0):
    """Calls handle(conn) in a thread of its own for every connection; yields the port."""
    server = socket.create_server((host, port))
    server.settimeout(0.2)
    stop = threading.Event()

    def serve(conn):
        with conn:
            try:
                handle(conn)
            except OSError:
                pass

    def accept():
        while not stop.is_set():
            try:
                conn, _ = server.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield server.getsockname()[1]
    finally:
        stop.set()
        thread.join(timeout=2)
        server.close()


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            break
        conn.sendall(data)


@contextlib.contextmanager
def _process(args, port, what):
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        _wait_listening(port, what)
        yield port
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def static_site(folder):
    """`python3 -m http.server` for `folder` on a free loopback port; yields the port."""
    port = free_port()
    return _process([PYTHON, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                     "--directory", str(folder)], port, "web server")


def socks5_server():
    """microsocks on a free loopback port; yields the port (None when it is not installed)."""
    exe = shutil.which("microsocks")
    if exe is None:
        return contextlib.nullcontext(None)
    port = free_port()
    return _process([exe, "-i", "127.0.0.1", "-p", str(port)], port, "microsocks")

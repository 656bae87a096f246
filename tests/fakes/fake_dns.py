"""A fake DNS server on loopback (UDP and TCP on one port) for the DNS checks: answers A, AAAA
and NS questions from a table, can send every UDP reply truncated (so the client must retry
over TCP), and records the questions it was asked."""
import contextlib
import socket
import socketserver
import struct
import threading

TYPES = {1: "A", 2: "NS", 28: "AAAA"}


def _name(msg, at):
    labels = []
    while msg[at]:
        n = msg[at]
        labels.append(msg[at + 1:at + 1 + n].decode())
        at += 1 + n
    return ".".join(labels), at + 1


def _encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


class FakeDNS:
    def __init__(self, records, truncate=False):
        self.records = records  # {"name": {"A": [...], "AAAA": [...], "NS": [...]}}
        self.truncate = truncate
        self.questions = []  # (transport, name, type)
        self.lock = threading.Lock()

    def answer(self, query, transport):
        qid, _flags, qd = struct.unpack(">HHH", query[:6])
        name, end = _name(query, 12)
        qtype = struct.unpack(">H", query[end:end + 2])[0]
        with self.lock:
            self.questions.append((transport, name, TYPES.get(qtype, qtype)))
        question = query[12:end + 4]
        entry = self.records.get(name.lower().rstrip("."))
        flags = 0x8180 if entry is not None else 0x8183  # NXDOMAIN for unknown names
        answers = b""
        count = 0
        for value in (entry or {}).get(TYPES.get(qtype, ""), []):
            if qtype == 1:
                data = socket.inet_pton(socket.AF_INET, value)
            elif qtype == 28:
                data = socket.inet_pton(socket.AF_INET6, value)
            else:
                data = _encode_name(value)
            answers += b"\xc0\x0c" + struct.pack(">HHIH", qtype, 1, 60, len(data)) + data
            count += 1
        if transport == "udp" and self.truncate:
            return struct.pack(">HHHHHH", qid, flags | 0x0200, 1, 0, 0, 0) + question
        return struct.pack(">HHHHHH", qid, flags, 1, count, 0, 0) + question + answers


@contextlib.contextmanager
def start_dns(records, truncate=False):
    """Yields (fake, "127.0.0.1:port")."""
    fake = FakeDNS(records, truncate)

    class Udp(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            sock.sendto(fake.answer(data, "udp"), self.client_address)

    class Tcp(socketserver.BaseRequestHandler):
        def handle(self):
            size = struct.unpack(">H", self.request.recv(2))[0]
            data = b""
            while len(data) < size:
                data += self.request.recv(size - len(data))
            reply = fake.answer(data, "tcp")
            self.request.sendall(struct.pack(">H", len(reply)) + reply)

    tcp = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Tcp)
    port = tcp.server_address[1]
    udp = socketserver.ThreadingUDPServer(("127.0.0.1", port), Udp)
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in (tcp, udp)]
    for t in threads:
        t.start()
    try:
        yield fake, f"127.0.0.1:{port}"
    finally:
        for s in (tcp, udp):
            s.shutdown()
            s.server_close()

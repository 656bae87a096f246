"""Frame codec of the data connections, written independently of the C++ engine so that the fakes
check it: fixed 4096-byte frames with a 52-byte big-endian header, and flow ids from flow keys."""
import hashlib
import ipaddress
import struct
from dataclasses import dataclass

FRAME_SIZE = 4096
HEADER_SIZE = 52
MAX_PAYLOAD = FRAME_SIZE - HEADER_SIZE

VER1 = 1
VER2 = 2

IPV0 = 0
IPV4 = 4
IPV6 = 6

HELLO = 1
KEEPALIVE = 2
READY = 3
RELAY_REQUEST = 4
DATA = 5
CLOSE = 6
CONN_ERROR = 1001

TYPE_NAMES = {
    HELLO: "Hello",
    KEEPALIVE: "KeepAlive",
    READY: "Ready",
    RELAY_REQUEST: "RelayRequest",
    DATA: "Data",
    CLOSE: "Close",
    CONN_ERROR: "ConnError",
}

# ip, version, option, connID, flowID, headerLen, dataLen, address, protocol, frag, offset, reserved
_HEADER = struct.Struct(">BBHQQII16sBBHI")
assert _HEADER.size == HEADER_SIZE

MGMT_FLOW = ("tcp", "quelt-client-management-api", -80)
SOCKS_FLOW = ("tcp", "talvik-internal-socks-server", -9001)


class FrameError(ValueError):
    pass


def type_name(option):
    return TYPE_NAMES.get(option, str(option))


def tuple_string(protocol, host, port):
    return f"{protocol}:{host}:{int(port)}"


def flow_id(protocol, host, port):
    """First 8 bytes of SHA-1 over "proto:host:port", big-endian."""
    digest = hashlib.sha1(tuple_string(protocol, host, port).encode()).digest()
    return int.from_bytes(digest[:8], "big")


def encode_address(text):
    """Client address text -> (family byte, 16-byte form); IPv4 is written IPv4-mapped."""
    if not text:
        return IPV0, bytes(16)
    addr = ipaddress.ip_address(text)
    if addr.version == 4:
        return IPV4, bytes(10) + b"\xff\xff" + addr.packed
    return IPV6, addr.packed


def decode_address(raw):
    addr = ipaddress.IPv6Address(raw)
    if addr.ipv4_mapped is not None:
        return str(addr.ipv4_mapped)
    return str(addr)


@dataclass
class Frame:
    option: int
    conn_id: int = 0
    flow_id: int = 0
    data: bytes = b""
    header: bytes = b""
    ip: int = IPV0
    address: bytes = bytes(16)
    version: int = VER2
    protocol: int = 0
    frag: int = 0
    offset: int = 0
    # Overrides the length fields for frames that lie about their size.
    header_len: int | None = None
    data_len: int | None = None

    def encode(self, checked=True):
        """4096 wire bytes. Unchecked, the length fields may lie and the bytes are cut to fit."""
        header_len = len(self.header) if self.header_len is None else self.header_len
        data_len = len(self.data) if self.data_len is None else self.data_len
        size = HEADER_SIZE + header_len + data_len
        if checked and size > FRAME_SIZE:
            raise FrameError(f"computed size of frame is too large: {size}/{FRAME_SIZE}")
        if len(self.address) != 16:
            raise FrameError("address must be 16 bytes")
        buf = bytearray(FRAME_SIZE)
        _HEADER.pack_into(buf, 0, self.ip, self.version, self.option, self.conn_id, self.flow_id,
                          header_len, data_len, self.address, self.protocol, self.frag,
                          self.offset, 0)
        body = (self.header + self.data)[:MAX_PAYLOAD]
        buf[HEADER_SIZE:HEADER_SIZE + len(body)] = body
        return bytes(buf)

    @classmethod
    def decode(cls, buf):
        if len(buf) != FRAME_SIZE:
            raise FrameError("error: buffer passed in Frame.Read() does not match frame size")
        (ip, version, option, conn_id, fid, header_len, data_len, address, protocol, frag, offset,
         _reserved) = _HEADER.unpack_from(buf, 0)
        if HEADER_SIZE + header_len + data_len > FRAME_SIZE:
            raise FrameError(f"frame lengths reach past its end: {header_len}+{data_len}")
        header = bytes(buf[HEADER_SIZE:HEADER_SIZE + header_len])
        start = HEADER_SIZE + header_len
        data = bytes(buf[start:start + data_len])
        return cls(option=option, conn_id=conn_id, flow_id=fid, data=data, header=header, ip=ip,
                   address=address, version=version, protocol=protocol, frag=frag, offset=offset)

    @property
    def client_address(self):
        return decode_address(self.address) if self.ip != IPV0 else ""

    def summary(self):
        """JSON-friendly description, as the control endpoints report frames."""
        return {
            "type": type_name(self.option),
            "option": self.option,
            "version": self.version,
            "connID": self.conn_id,
            "flowID": self.flow_id,
            "ip": self.ip,
            "address": decode_address(self.address),
            "headerLen": len(self.header),
            "dataLen": len(self.data),
        }


def keepalive():
    return Frame(KEEPALIVE, version=VER1)


def close(conn_id, fid):
    return Frame(CLOSE, conn_id, fid, version=VER1)


def conn_error(conn_id, fid):
    return Frame(CONN_ERROR, conn_id, fid)


def data(conn_id, fid, payload=b"", client_addr=""):
    ip, address = encode_address(client_addr)
    return Frame(DATA, conn_id, fid, data=payload, ip=ip, address=address)


def data_frames(conn_id, fid, payload, client_addr=""):
    """Payload split into Data frames of at most MAX_PAYLOAD bytes; empty payload gives one frame."""
    chunks = [payload[i:i + MAX_PAYLOAD] for i in range(0, len(payload), MAX_PAYLOAD)] or [b""]
    return [data(conn_id, fid, chunk, client_addr) for chunk in chunks]

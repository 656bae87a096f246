"""Minimal HTTP/1.1 message framing on asyncio streams, shared by the fakes: servers that keep
connections alive, hand a connection over (pool/connect) and read replies from flows."""
import asyncio
import json
import sys
import traceback
import urllib.parse
from email.utils import formatdate

MAX_HEAD = 64 * 1024
MAX_BODY = 64 * 1024 * 1024

REASONS = {
    200: "OK", 204: "No Content", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
    404: "Not Found", 405: "Method Not Allowed", 500: "Internal Server Error",
    502: "Bad Gateway", 503: "Service Unavailable",
}


class HttpError(Exception):
    pass


class Headers:
    """Ordered header list with case-insensitive lookup."""

    def __init__(self, items=None):
        self.items = list(items or [])

    def get(self, name, default=None):
        name = name.lower()
        for key, value in self.items:
            if key.lower() == name:
                return value
        return default

    def get_all(self, name):
        name = name.lower()
        return [v for k, v in self.items if k.lower() == name]

    def as_dict(self):
        out = {}
        for key, value in self.items:
            out.setdefault(key, value)
        return out


class Request:
    def __init__(self, method, target, version, headers, body):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers
        self.body = body
        parsed = urllib.parse.urlsplit(target)
        self.path = parsed.path or "/"
        self.query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        self.raw_query = parsed.query

    def cookies(self):
        out = {}
        for line in self.headers.get_all("Cookie"):
            for part in line.split(";"):
                if "=" in part:
                    key, value = part.strip().split("=", 1)
                    out[key] = value
        return out

    def json(self):
        return json.loads(self.body.decode())

    def keep_alive(self):
        conn = (self.headers.get("Connection") or "").lower()
        if self.version == "HTTP/1.0":
            return conn == "keep-alive"
        return conn != "close"

    def record(self):
        """JSON-friendly description for the control endpoints."""
        text = self.body.decode("utf-8", "replace")
        try:
            value = json.loads(text) if text.strip() else None
            parsed = True
        except ValueError:
            value, parsed = None, False
        return {
            "method": self.method,
            "path": self.path,
            "query": self.raw_query,
            "headers": self.headers.items,
            "body": text,
            "json": value,
            "jsonValid": parsed,
            "cookies": self.cookies(),
        }


class Response:
    def __init__(self, status, reason, version, headers, body):
        self.status = status
        self.reason = reason
        self.version = version
        self.headers = headers
        self.body = body

    def record(self):
        text = self.body.decode("utf-8", "replace")
        try:
            value = json.loads(text) if text.strip() else None
        except ValueError:
            value = None
        return {"status": self.status, "reason": self.reason, "version": self.version,
                "headers": self.headers.items, "body": text, "json": value}


async def _read_head(reader):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as exc:
        if not exc.partial:
            return None
        raise HttpError("connection closed inside message head") from exc
    except asyncio.LimitOverrunError as exc:
        raise HttpError("message head too large") from exc
    if len(head) > MAX_HEAD:
        raise HttpError("message head too large")
    lines = head.decode("latin-1").split("\r\n")[:-2]
    headers = Headers()
    for line in lines[1:]:
        if ":" not in line:
            raise HttpError(f"malformed header line {line!r}")
        key, value = line.split(":", 1)
        headers.items.append((key.strip(), value.strip()))
    return lines[0], headers


async def _read_chunked(reader):
    body = bytearray()
    while True:
        line = await reader.readuntil(b"\r\n")
        size = int(line.split(b";", 1)[0].strip(), 16)
        if size == 0:
            while (await reader.readuntil(b"\r\n")) != b"\r\n":
                pass
            return bytes(body)
        body += await reader.readexactly(size)
        await reader.readexactly(2)
        if len(body) > MAX_BODY:
            raise HttpError("body too large")


async def _read_body(reader, headers, until_close):
    if "chunked" in (headers.get("Transfer-Encoding") or "").lower():
        return await _read_chunked(reader)
    length = headers.get("Content-Length")
    if length is not None:
        size = int(length)
        if size < 0 or size > MAX_BODY:
            raise HttpError("bad Content-Length")
        return await reader.readexactly(size)
    if until_close:
        return await reader.read(MAX_BODY)
    return b""


async def read_request(reader):
    """Next request on the connection, or None at a clean end of stream."""
    head = await _read_head(reader)
    if head is None:
        return None
    line, headers = head
    parts = line.split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        raise HttpError(f"malformed request line {line!r}")
    body = await _read_body(reader, headers, until_close=False)
    return Request(parts[0], parts[1], parts[2], headers, body)


async def read_response(reader, head_only=False, method="GET"):
    head = await _read_head(reader)
    if head is None:
        raise HttpError("connection closed before a response")
    line, headers = head
    parts = line.split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/"):
        raise HttpError(f"malformed status line {line!r}")
    status = int(parts[1])
    reason = parts[2] if len(parts) > 2 else ""
    no_body = head_only or method == "HEAD" or status in (204, 304) or 100 <= status < 200
    body = b"" if no_body else await _read_body(reader, headers, until_close=True)
    return Response(status, reason, parts[0], headers, body)


def format_request(method, target, headers, body=b""):
    lines = [f"{method} {target} HTTP/1.1"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body or method in ("POST", "PUT", "PATCH"):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def format_response(status, body=b"", headers=(), reason=None, close=False):
    reason = reason or REASONS.get(status, "Status")
    lines = [f"HTTP/1.1 {status} {reason}", f"Date: {formatdate(usegmt=True)}"]
    lines += [f"{k}: {v}" for k, v in headers]
    lines.append(f"Content-Length: {len(body)}")
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def json_body(value):
    return (json.dumps(value) + "\n").encode()


class Reply:
    """A handler's answer. `hijack` takes the connection over instead of writing a reply."""

    def __init__(self, status=200, value=None, body=None, headers=(), hijack=None, hang=False):
        self.status = status
        self.headers = list(headers)
        self.hijack = hijack
        self.hang = hang
        if body is None and value is not None:
            body = json_body(value)
            self.headers.append(("Content-Type", "application/json"))
        self.body = body or b""


async def serve_connection(reader, writer, handler):
    """Keep-alive request loop: `handler(request, writer)` returns a Reply."""
    try:
        while True:
            try:
                request = await read_request(reader)
            except (HttpError, ValueError) as exc:
                writer.write(format_response(400, str(exc).encode(), close=True))
                await writer.drain()
                return
            if request is None:
                return
            reply = await handler(request, writer)
            if reply.hang:
                await reader.read()
                return
            if reply.hijack is not None:
                await reply.hijack(reader, writer)
                return
            close = not request.keep_alive()
            writer.write(format_response(reply.status, reply.body, reply.headers, close=close))
            await writer.drain()
            if close:
                return
    except (OSError, asyncio.IncompleteReadError):
        pass
    except Exception:  # a fault in a fake must show in the test's output, not vanish
        traceback.print_exc(file=sys.stderr)
    finally:
        writer.close()


class Router:
    """Exact-path JSON routes for control endpoints: handler(request) -> value or Reply."""

    def __init__(self):
        self.routes = {}

    def add(self, method, path, func):
        self.routes[(method, path)] = func

    async def __call__(self, request, _writer):
        func = self.routes.get((request.method, request.path))
        if func is None:
            return Reply(404, {"error": f"no route {request.method} {request.path}"})
        try:
            arg = request.json() if request.body.strip() else {}
        except ValueError as exc:
            return Reply(400, {"error": f"bad json: {exc}"})
        try:
            result = func(arg)
            if asyncio.iscoroutine(result):
                result = await result
        except (KeyError, ValueError, LookupError, TypeError) as exc:
            return Reply(400, {"error": f"{type(exc).__name__}: {exc}"})
        if isinstance(result, Reply):
            return result
        return Reply(200, result if result is not None else {})


async def start_server(handler, host, port, ssl_ctx=None):
    async def on_conn(reader, writer):
        await serve_connection(reader, writer, handler)

    server = await asyncio.start_server(on_conn, host, port, ssl=ssl_ctx, limit=MAX_HEAD * 2)
    return server, server.sockets[0].getsockname()[1]

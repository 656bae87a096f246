"""Test certificate authority made with the openssl command, and TLS contexts of the fakes.
The client under test trusts the CA through SSL_CERT_FILE."""
import ipaddress
import os
import pathlib
import secrets
import ssl
import subprocess
import tempfile

DEFAULT_NAMES = ("localhost", "127.0.0.1", "::1")


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def _new_key(path):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-out", str(path))
    os.chmod(path, 0o600)


def _san(name):
    try:
        ipaddress.ip_address(name)
        return f"IP:{name}"
    except ValueError:
        return f"DNS:{name}"


class TestCA:
    """A CA in `folder` ("ca.pem", "ca.key"), made once and reused by every fake that shares it."""

    __test__ = False  # not a pytest test class

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.cert = self.folder / "ca.pem"
        self.key = self.folder / "ca.key"

    def ensure(self):
        if self.cert.exists() and self.key.exists():
            return self
        self.folder.mkdir(parents=True, exist_ok=True)
        tmp_key = self.folder / f".ca.key.{os.getpid()}"
        tmp_cert = self.folder / f".ca.pem.{os.getpid()}"
        _new_key(tmp_key)
        _openssl("req", "-x509", "-new", "-key", str(tmp_key), "-out", str(tmp_cert),
                 "-days", "30", "-subj", "/CN=quelt test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        os.replace(tmp_key, self.key)
        os.replace(tmp_cert, self.cert)
        return self

    def issue(self, stem, names=DEFAULT_NAMES):
        """Server certificate for `names`, signed by the CA -> (cert path, key path)."""
        self.ensure()
        cert = self.folder / f"{stem}.pem"
        key = self.folder / f"{stem}.key"
        _new_key(key)
        with tempfile.TemporaryDirectory() as tmp:
            csr = pathlib.Path(tmp) / "req.csr"
            ext = pathlib.Path(tmp) / "ext.cnf"
            ext.write_text(
                "basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName={','.join(_san(n) for n in names)}\n")
            _openssl("req", "-new", "-key", str(key), "-out", str(csr), "-subj", f"/CN={names[0]}")
            _openssl("x509", "-req", "-in", str(csr), "-CA", str(self.cert), "-CAkey", str(self.key),
                     "-set_serial", str(secrets.randbits(63)), "-days", "30", "-sha256",
                     "-extfile", str(ext), "-out", str(cert))
        return cert, key


def make_test_ca(folder):
    return TestCA(folder).ensure()


def server_context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(str(cert), str(key))
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def client_context(ca_cert):
    ctx = ssl.create_default_context(cafile=str(ca_cert))
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def tls_from_args(args, stem):
    """TLS context from --cert/--key, or from a CA in --ca-dir (a temporary folder when absent).
    Returns (context, CA cert path) or (None, None) when TLS is off."""
    if args.cert:
        return server_context(args.cert, args.key), args.ca_cert
    if not args.tls:
        return None, None
    folder = args.ca_dir or tempfile.mkdtemp(prefix="quelt-fake-ca-")
    ca = make_test_ca(folder)
    names = tuple(args.name or ()) + DEFAULT_NAMES
    cert, key = ca.issue(f"{stem}-{os.getpid()}", names)
    return server_context(cert, key), str(ca.cert)


def add_tls_args(parser):
    group = parser.add_argument_group("TLS")
    group.add_argument("--tls", action="store_true",
                       help="serve TLS with a certificate of a test CA made with openssl")
    group.add_argument("--ca-dir", help="folder of the test CA (made when missing; default: temp)")
    group.add_argument("--name", action="append",
                       help="extra DNS name or IP of the server certificate (repeatable)")
    group.add_argument("--cert", help="use this server certificate (PEM) instead")
    group.add_argument("--key", help="private key of --cert")
    group.add_argument("--ca-cert", help="CA certificate that signed --cert (only reported)")

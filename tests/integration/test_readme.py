"""The README's "Getting started", run as written: its console blocks are read out of README.md
(so the two cannot drift apart), each command runs in a shell against the fake relay server with
TLS from a private CA, and its output is compared with the lines shown under it. The relay's
address and the local web and SSH ports are the fakes' own; runs of blanks and dashes are compared
as one, as the table widths follow those values. A "^C" line stops a running command there."""
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import urllib.request

import pytest

from fakes import make_test_ca, peers, start_edge, wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOKEN = "REG-TOKEN"
FIRST_PORT = 40001  # the public port the README shows the relay handing out
STOP = "^C"


def getting_started():
    """-> (prose of the section, [(command, [expected output lines])])"""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Getting started\n", 1)[1].split("\n## ", 1)[0]
    steps = []
    for block in re.findall(r"```console\n(.*?)```", section, re.S):
        for line in block.splitlines():
            if line.startswith("$ "):
                steps.append((line[2:], []))
            else:
                steps[-1][1].append(line)
    return section, steps


def normal(text):
    return re.sub(r"-+", "-", re.sub(r" +", " ", text))


class Shell:
    """Runs the README's commands with bash: `quelt` on the PATH, the home folder of the test, the
    exports of earlier commands, and the service manager pointed at a scratch folder."""

    def __init__(self, quelt_bin, home, units, subst):
        bin_dir = home.parent / "bin"
        bin_dir.mkdir()
        (bin_dir / "quelt").symlink_to(quelt_bin)
        self.env = {k: v for k, v in os.environ.items() if k.lower() not in (
            "ssl_cert_file", "ssl_cert_dir", "http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        self.env.update(HOME=str(home), PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                        QUELT_SERVICE_DIR=str(units), QUELT_SYSTEMCTL="/bin/true")
        self.home = home
        self.subst = subst
        self.exports = []

    def script(self, command):
        command = self.subst(command)
        if command.startswith("sudo "):  # the tests run as whoever runs them, with a scratch unit folder
            command = command[len("sudo "):]
        if command.startswith("export "):
            self.exports.append(command)
        return "; ".join([*self.exports, command])

    def run(self, command, timeout=30):
        return subprocess.run(["bash", "-c", self.script(command)], capture_output=True, text=True,
                              env=self.env, cwd=self.home, timeout=timeout, stdin=subprocess.DEVNULL)

    def spawn(self, command, out_path):
        out = open(out_path, "w")
        proc = subprocess.Popen(["bash", "-c", self.script(command)], stdout=out,
                                stderr=subprocess.PIPE, text=True, env=self.env, cwd=self.home,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        return proc, out


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


@pytest.mark.parametrize("set_up", ["unmanaged configure", "environment"])
def test_getting_started_reaches_the_site_through_the_tunnel(quelt_bin, ca, tmp_path, set_up):
    section, steps = getting_started()
    # The two ways to set up: each run takes one of them.
    other = "TALVIK_HOSTNAME=" if set_up == "unmanaged configure" else "unmanaged configure"
    steps = [s for s in steps if other not in s[0]]
    home = tmp_path / "home"
    home.mkdir()
    shutil.copy(ca.cert, home / "relay-ca.pem")
    units = tmp_path / "units"
    units.mkdir()
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("<h1>through the tunnel</h1>\n")

    with start_edge(ca_dir=ca.folder, tokens=(TOKEN,),
                    extra_args=["--first-port", str(FIRST_PORT)]) as edge, \
            peers.static_site(site) as web_port, peers.tcp_server(peers.echo) as ssh_port:
        def subst(text):
            text = text.replace("relay.example.net", edge.address)
            return re.sub(r"\b22\b", str(ssh_port), re.sub(r"\b8080\b", str(web_port), text))

        shell = Shell(quelt_bin, home, units, subst)

        if set_up == "unmanaged configure":
            # Before the export: what the README quotes for a relay that is not trusted yet.
            refusal = re.search(r'fails with "([^"]*?)\(\.\.\.\)"', section).group(1)
            refusal = " ".join(refusal.split())  # the prose wraps it
            untrusted = shell.run(next(c for c, _ in steps if set_up in c))
            assert untrusted.returncode == 1 and refusal in untrusted.stdout, untrusted.stdout

        for i, (command, expected) in enumerate(steps):
            want = subst("\n".join(expected) + "\n") if expected else ""
            if STOP not in expected:
                out = shell.run(command)
                assert (out.returncode, out.stderr) == (0, ""), (command, out.stdout, out.stderr)
                assert normal(out.stdout) == normal(want), (command, out.stdout)
                continue
            before = normal(want.split(STOP + "\n")[0])
            out_path = tmp_path / f"out-{i}.txt"
            proc, out = shell.spawn(command, out_path)
            try:
                wait_until(lambda: normal(out_path.read_text()).startswith(before) or
                           proc.poll() is not None, 20, what=f"the output of {command!r}")
                assert proc.poll() is None, out_path.read_text()
                if command.endswith("quelt start"):
                    reach_the_site_and_the_port(edge)
                os.killpg(proc.pid, signal.SIGINT)
                assert proc.wait(timeout=15) == 0
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
                out.close()
            assert proc.stderr.read() == ""
            assert normal(out_path.read_text()) == normal(want.replace(STOP + "\n", "\n")), command

    folder = home / ".quelt"
    assert {"config.json", "trace.log", "access.log", "acme.log"} <= set(os.listdir(folder))
    unit = (units / "Ferrovane.service").read_text()
    assert f'"windows" "start" "--config" "{folder / "config.json"}"' in unit, unit


def reach_the_site_and_the_port(edge):
    edge.control.wait_conns(2)  # the fake's pool size: its data connections carry the traffic
    web = wait_until(lambda: edge.control.listener_port("www.example.net", 80), 10,
                     what="the site's public port on the relay")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    request = urllib.request.Request(f"http://127.0.0.1:{web}/",
                                     headers={"Host": "www.example.net"})
    with opener.open(request, timeout=10) as reply:
        assert (reply.status, reply.read()) == (200, b"<h1>through the tunnel</h1>\n")
    public = wait_until(lambda: edge.control.listener_port("", FIRST_PORT), 10,
                        what="the TCP rule's public port on the relay")
    with socket.create_connection(("127.0.0.1", public), timeout=10) as conn:
        conn.sendall(b"SSH-2.0-readme\r\n")
        got = b""
        while len(got) < 16:
            chunk = conn.recv(64)
            if not chunk:
                break
            got += chunk
        assert got == b"SSH-2.0-readme\r\n"

"""Certificates through `quelt start` when something goes wrong: the reason no certificate comes
is written down with the time of the next try."""
import re

from fakes import wait_until
from pebble import free_port
from test_acme_tunnel import Client, world  # noqa: F401 (the module's pebble and edge)


def test_failed_attempt_and_its_cause_reach_acme_log_and_trace_log(world, quelt_bin, tmp_path):
    name = "refused.site.test"
    client = Client(quelt_bin, world, tmp_path / "cfg", [name])
    # A CA that refuses connections.
    client.ca_url = f"https://127.0.0.1:{free_port()}/dir"
    try:
        client.start()
        line = re.compile(r"\[ERROR\] attempt 1: \[" + re.escape(name) +
                          r"\] Obtain: .*(refused|connect).* - retrying in 1m0s")
        wait_until(lambda: line.search(client.acme_log()), 30, what="failed attempt in acme.log")
        trace = client.folder / "trace.log"
        wait_until(lambda: trace.exists() and "[WARN] [acme] [ERROR] attempt 1: [" + name
                   in trace.read_text(errors="replace"), 10, what="warning in trace.log")
    finally:
        client.stop()

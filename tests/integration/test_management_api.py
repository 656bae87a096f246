"""The management API served on a real pool of data connections to the fake edge, reached over
the edge's own management flow (tests/drivers/api_driver with the pool's "api" resolver)."""
import json
import os
import pathlib
import select
import subprocess
import time

from fakes import client_env, make_test_ca, start_edge

ROOT = pathlib.Path(__file__).resolve().parents[2]
AUTH = {"key": "test-key", "version": "v9.9.9", "os": "linux", "arch": "amd64", "updated": False}


def test_edge_reaches_the_api_over_its_flow(tmp_path):
    driver = os.environ.get("QUELT_API_DRIVER") or str(ROOT / "build" / "tests" / "api_driver")
    ca = make_test_ca(tmp_path / "ca")
    with start_edge(ca_dir=ca.folder, pool_size=1) as edge:
        args = [driver, "hub", edge.url, "auth", json.dumps(AUTH),
                "pool", json.dumps({"count": 1, "api": True, "hold_ms": 4000})]
        proc = subprocess.Popen(args, env=client_env(ca.folder), stdout=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            connected = False
            while not connected:
                assert time.monotonic() < deadline
                if select.select([proc.stdout], [], [], 1)[0]:
                    connected = json.loads(proc.stdout.readline()).get("event") == "connected"
            edge.control.wait_conns(1)
            ping = edge.control.mgmt("POST", "/api/client/v1.0/ping", body="{}")
            assert ping["ok"] and ping["status"] == 200, ping
            assert ping["body"] == '{"status":true,"message":"","error":""}\n'
            assert ["Content", "application/json"] in ping["headers"]
            assert ["Close", "true"] in ping["headers"]
            unknown = edge.control.mgmt("GET", "/api/client/v1.0/ping/")
            assert (unknown["status"], unknown["body"]) == (400, "unimplemented"), unknown
            proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for conn in edge.control.state()["conns"]:
            assert not conn["violations"] and not conn["badFrames"]

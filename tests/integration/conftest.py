"""Shared fixtures of the integration suite: the built binary and scratch folders."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))  # the fakes: `from fakes import start_edge, ...`


@pytest.fixture(scope="session")
def quelt_bin():
    path = os.environ.get("QUELT_BIN") or str(ROOT / "build" / "quelt")
    assert os.path.exists(path), f"quelt binary not built: {path}"
    return path


@pytest.fixture(scope="module", autouse=True)
def challenge_ports_turn(request):
    """The ACME files listen on the fixed challenge ports (the client's own and pebble's): each
    holds them for the whole file, so that runs of other checkouts take turns."""
    if "acme" not in request.module.__name__:
        yield
        return
    from pebble import ChallengePortsTurn
    with ChallengePortsTurn():
        yield


@pytest.fixture(scope="session", autouse=True)
def service_url():
    """Commands that ping the service reach a fake on loopback, never the real one; tests that
    need a service of their own pass QUELT_SERVICE_URL themselves."""
    from fakes import start_service

    with start_service(tls=False) as service:
        old = os.environ.get("QUELT_SERVICE_URL")
        os.environ["QUELT_SERVICE_URL"] = service.url
        try:
            yield service.url
        finally:
            if old is None:
                os.environ.pop("QUELT_SERVICE_URL", None)
            else:
                os.environ["QUELT_SERVICE_URL"] = old

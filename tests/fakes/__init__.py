"""Fakes of the servers that quelt talks to, for the integration tests: `from fakes import ...`."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import frames  # noqa: E402,F401
from harness import (  # noqa: E402,F401
    Control, ControlError, DohControl, EdgeControl, FakeProcess, ServiceControl, TestCA,
    client_env, make_test_ca, start_doh, start_edge, start_service, wait_until)
import peers  # noqa: E402,F401

__all__ = [
    "frames", "peers", "Control", "ControlError", "DohControl", "EdgeControl", "FakeProcess",
    "ServiceControl", "TestCA", "client_env", "make_test_ca", "start_doh", "start_edge",
    "start_service", "wait_until",
]

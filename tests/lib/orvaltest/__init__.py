"""Helpers shared by the integration and end-to-end tests.

Run by /usr/bin/python3 with this folder's parent on PYTHONPATH. Only the standard
library (and numpy, where a test measures sound) is used. Every helper bounds its
own waits and ends what it started by PID; pass the running TestCase so clean-up
is registered with addCleanup the moment something is started.
"""

import os


def sender_path():
    """The built orvalcast-sender (ORVALCAST_SENDER, set by ctest)."""
    return os.environ.get("ORVALCAST_SENDER", "")


def recv_path():
    """The built orvalcast-recv (ORVALCAST_RECV, set by ctest)."""
    return os.environ.get("ORVALCAST_RECV", "")

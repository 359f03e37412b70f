"""What the serve-mode tests share: when they can run, the log lines they wait for,
and how they tell the fake adb's runs apart.

    @unittest.skipIf(serving.skip_reason(), serving.skip_reason())
    s.wait_for_line(serving.usb_streaming(SERIAL))
"""

import os
import re

from . import netns, sender_path

ADVERTISING = r"advertising .* on control port \d+; waiting for a phone"
USB_REARMED = r"USB: stream ended; re-armed$"
WIFI_REARMED = r"WiFi: stream ended; re-armed$"
STOPPED = r"^\S+ \S+ stopped$"


def skip_reason():
    """Why a serve-mode test cannot run here, or None."""
    if not os.access(sender_path(), os.X_OK):
        return "ORVALCAST_SENDER is not the built sender"
    return netns.unavailable()


def usb_streaming(serial):
    """The USB loop's line when it takes the slot for serial."""
    return rf"USB: device {re.escape(serial)} connected — streaming \(TCP over adb forward\)$"


def wifi_streaming(port, ip="127.0.0.1"):
    """The WiFi loop's line when a phone at ip:port takes the slot."""
    return rf"WiFi: phone registered at {re.escape(ip)}:{port} — streaming \(UDP\)$"


# The fake adb's runs, by their arguments (after an optional -s SERIAL).
def is_devices(argv):
    return argv == ["devices"]


def is_forward(argv):
    return "forward" in argv and "--remove" not in argv and "--list" not in argv


def is_list_forwards(argv):
    return argv == ["forward", "--list"]


def is_remove(argv):
    return "--remove" in argv


# The USB loop's lines about its watch on adb's device list.
WATCH_FALLBACK = r"USB: adb track-devices.*; asking adb devices every 2 s$"
WATCH_RESUMED = r"USB: watching adb for device changes again$"


def usb_lines(proc):
    """The USB loop's lines, but for those about its watch on adb (the tests' fake
    adb has no track-devices, so every run begins with the fallback line)."""
    watch = re.compile(f"{WATCH_FALLBACK}|{WATCH_RESUMED}")
    return [m for m in proc.messages() if m.startswith("USB:") and not watch.search(m)]


def is_track(argv):
    return argv == ["track-devices"]

#!/usr/bin/env python3
"""The macOS property lists: what the permission prompt and the signature need.

They are only used by Apple builds, so this check runs everywhere to keep them
exact: a wrong key or text would only show on a Mac, as a refused microphone.
"""
import plistlib
import re
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MACOS = ROOT / "macos"

USAGE = ("Pemble listens only while you are dictating, after you press its key. Your voice is turned "
         "into text on this Mac, and leaves it only if you choose to share your dictations.")


def load(name):
    data = (MACOS / name).read_bytes()
    # plistlib also accepts binary lists; the embedded one must be XML, version 1.0.
    assert data.startswith(b"<?xml"), f"{name} is not an XML property list"
    assert b'<plist version="1.0">' in data, f"{name} is not a version 1.0 property list"
    return plistlib.loads(data, fmt=plistlib.FMT_XML)


class InfoPlist(unittest.TestCase):
    def test_exactly_the_four_keys(self):
        info = load("Info.plist")
        self.assertEqual(set(info), {"CFBundleIdentifier", "CFBundleName", "CFBundleShortVersionString",
                                     "NSMicrophoneUsageDescription"})

    def test_values(self):
        info = load("Info.plist")
        self.assertEqual(info["CFBundleName"], "pemble-mic")
        self.assertEqual(info["CFBundleShortVersionString"], "0.2.13")
        self.assertEqual(info["NSMicrophoneUsageDescription"], USAGE)

    def test_identifier_is_reverse_domain(self):
        ident = load("Info.plist")["CFBundleIdentifier"]
        self.assertRegex(ident, r"^[a-z][a-z0-9-]*(\.[a-z0-9][a-z0-9-]*){2,}$")


class Entitlements(unittest.TestCase):
    def test_audio_input_only(self):
        self.assertEqual(load("entitlements.plist"), {"com.apple.security.device.audio-input": True})


class SigningStep(unittest.TestCase):
    def test_signs_with_the_plist_identifier_and_entitlements(self):
        text = (MACOS / "bundle.cmake").read_text()
        self.assertIn("__TEXT,__info_plist", text)
        self.assertIn("--options runtime", text)
        self.assertIn("--entitlements ${_entitlements}", text)
        # The identifier is read from Info.plist by this very pattern; check it finds it.
        pattern = re.search(r'string\(REGEX MATCH "([^"]+)"', text).group(1)
        pattern = pattern.replace("[ \\t\\r\\n]", r"\s").replace("\\\\", "\\")
        found = re.search(pattern, (MACOS / "Info.plist").read_text())
        self.assertIsNotNone(found)
        self.assertEqual(found.group(1), load("Info.plist")["CFBundleIdentifier"])


if __name__ == "__main__":
    unittest.main(verbosity=2)

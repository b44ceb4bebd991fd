#!/usr/bin/env python3
"""The audio library's find module, where Homebrew puts the header.

Homebrew on Apple silicon installs into /opt/homebrew, which CMake does not
search by default; a Mac user's first configure depends on the module asking
Homebrew for its prefix. Each case configures a one-line project against a fake
prefix with CMake's own system prefixes switched off, so the machine's own
header (Debian's /usr/include) cannot answer for it.
"""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CMAKE = shutil.which("cmake") or "cmake"

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(find_check NONE)
list(APPEND CMAKE_MODULE_PATH "{modules}")
find_package(miniaudio 0.11.25...<0.12 REQUIRED)
message(STATUS "header folder: ${{miniaudio_INCLUDE_DIR}}")
"""


def header(major, minor, rev):
    return (f"#define MA_VERSION_MAJOR     {major}\n#define MA_VERSION_MINOR     {minor}\n"
            f"#define MA_VERSION_REVISION  {rev}\n")


class FindMiniaudio(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="pemble-find-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        (self.tmp / "src").mkdir()
        (self.tmp / "src" / "CMakeLists.txt").write_text(PROJECT.format(modules=ROOT / "cmake"))
        self.brew = self.tmp / "homebrew"
        self.bin = self.tmp / "bin"
        self.bin.mkdir()

    def install(self, version=(0, 11, 25)):
        folder = self.brew / "include" / "miniaudio"
        folder.mkdir(parents=True)
        (folder / "miniaudio.h").write_text(header(*version))
        return folder

    def fake_brew(self):
        brew = self.bin / "brew"
        brew.write_text(f"#!/bin/sh\n[ \"$1\" = --prefix ] && echo '{self.brew}'\n")
        brew.chmod(0o755)

    def configure(self, homebrew_prefix=None):
        env = dict(os.environ)
        env.pop("HOMEBREW_PREFIX", None)
        if homebrew_prefix is not None:
            env["HOMEBREW_PREFIX"] = str(homebrew_prefix)
        # Only the fake brew and the tools CMake itself needs.
        env["PATH"] = f"{self.bin}:/usr/bin:/bin"
        build = self.tmp / "build"
        shutil.rmtree(build, ignore_errors=True)
        return subprocess.run([CMAKE, "-S", self.tmp / "src", "-B", build, "-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF"],
                              env=env, capture_output=True, text=True, timeout=120)

    def test_found_through_homebrew_prefix(self):
        folder = self.install()
        run = self.configure(homebrew_prefix=self.brew)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn(f"header folder: {folder}", run.stdout)
        self.assertIn('found suitable version "0.11.25"', run.stdout)

    def test_found_through_brew_when_the_shell_set_no_prefix(self):
        folder = self.install()
        self.fake_brew()
        run = self.configure()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn(f"header folder: {folder}", run.stdout)

    def test_a_release_outside_the_range_is_refused(self):
        self.install(version=(0, 12, 0))
        run = self.configure(homebrew_prefix=self.brew)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("0.12.0", run.stdout + run.stderr)

    def test_failure_says_what_was_looked_for_and_where(self):
        run = self.configure(homebrew_prefix=self.brew)
        self.assertNotEqual(run.returncode, 0)
        text = " ".join((run.stdout + run.stderr).split())
        self.assertIn("miniaudio/miniaudio.h", text)
        self.assertIn(f"{self.brew}/include", text)
        self.assertIn("-Dminiaudio_INCLUDE_DIR=", text)


if __name__ == "__main__":
    unittest.main()

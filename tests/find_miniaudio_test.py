#!/usr/bin/env python3
"""The audio library's find module: where Homebrew puts the header, and the
patched copy of miniaudio 0.11.25's header the targets build against.

Homebrew on Apple silicon installs into /opt/homebrew, which CMake does not
search by default; a Mac user's first configure depends on the module asking
Homebrew for its prefix. Each case configures a one-line project against a fake
prefix with CMake's own system prefixes switched off, so the machine's own
header (Debian's /usr/include) cannot answer for it.

0.11.25's Core Audio open returns success after disposing the audio unit it
could not give its device; the module applies the project's one-line fix to a
copy of that release's header. Those cases use a small header holding the lines
around the fault as the release has them, and one case the machine's own header.
"""
import difflib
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
get_target_property(includes miniaudio::miniaudio INTERFACE_INCLUDE_DIRECTORIES)
message(STATUS "target includes: ${{includes}}")
"""

def header(major, minor, rev):
    return (f"#define MA_VERSION_MAJOR     {major}\n#define MA_VERSION_MINOR     {minor}\n"
            f"#define MA_VERSION_REVISION  {rev}\n")


PATCH = ROOT / "cmake" / "miniaudio-0.11.25-current-device-status.patch"
FAULTY = "        return ma_result_from_OSStatus(result);\n"
FIXED = "        return ma_result_from_OSStatus(status);\n"

# miniaudio 0.11.25's Core Audio open, cut down around the faulty return (its
# lines kept as the release has them), and the function after it, whose own
# return of `result` is right and must stay.
CORE_AUDIO_OPEN = """\
static ma_result ma_device_init_internal__coreaudio(ma_context* pContext, ma_device_type deviceType, const ma_device_id* pDeviceID, ma_device_init_internal_data__coreaudio* pData, void* pDevice_DoNotReference)
{
    ma_result result;
    OSStatus status;

    /* Set the device to use with this audio unit. This is only used on desktop since we are using defaults on mobile. */
{block}    return MA_SUCCESS;
}

static ma_result ma_device_reinit_internal__coreaudio(ma_device* pDevice, ma_device_type deviceType, ma_bool32 disposePreviousAudioUnit)
{
    ma_result result = ma_device_init_internal__coreaudio(pDevice->pContext, deviceType, NULL, &data, (void*)pDevice);
    if (result != MA_SUCCESS) {
        return ma_result_from_OSStatus(result);
    }
{after}    return MA_SUCCESS;
}
"""
SET_CURRENT_DEVICE = """\
#if defined(MA_APPLE_DESKTOP)
    status = ((ma_AudioUnitSetProperty_proc)pContext->coreaudio.AudioUnitSetProperty)(pData->audioUnit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &deviceObjectID, sizeof(deviceObjectID));
    if (status != noErr) {
        ((ma_AudioComponentInstanceDispose_proc)pContext->coreaudio.AudioComponentInstanceDispose)(pData->audioUnit);
""" + FAULTY + """\
    }
#else
    /*
    For some reason it looks like Apple is only allowing selection of the input device.
    */
#endif
"""


def core_audio_open(block=SET_CURRENT_DEVICE, after=""):
    return CORE_AUDIO_OPEN.replace("{block}", block).replace("{after}", after)


class FindMiniaudio(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="pemble-find-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        (self.tmp / "src").mkdir()
        (self.tmp / "src" / "CMakeLists.txt").write_text(PROJECT.format(modules=ROOT / "cmake"))
        self.brew = self.tmp / "homebrew"
        self.bin = self.tmp / "bin"
        self.bin.mkdir()

    def install(self, version=(0, 11, 25), body=None):
        folder = self.brew / "include" / "miniaudio"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "miniaudio.h").write_text(header(*version) + (core_audio_open() if body is None else body))
        return folder

    def fake_brew(self):
        brew = self.bin / "brew"
        brew.write_text(f"#!/bin/sh\n[ \"$1\" = --prefix ] && echo '{self.brew}'\n")
        brew.chmod(0o755)

    def configure(self, homebrew_prefix=None, fresh=True, machine=False):
        """Configures the project; machine=True searches as the real build does."""
        env = dict(os.environ)
        args = []
        if not machine:
            env.pop("HOMEBREW_PREFIX", None)
            if homebrew_prefix is not None:
                env["HOMEBREW_PREFIX"] = str(homebrew_prefix)
            # Only the fake brew and the tools CMake itself needs.
            env["PATH"] = f"{self.bin}:/usr/bin:/bin"
            args.append("-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF")
        if fresh:
            shutil.rmtree(self.build, ignore_errors=True)
        return subprocess.run([CMAKE, "-S", self.tmp / "src", "-B", self.build, *args],
                              env=env, capture_output=True, text=True, timeout=120)

    @property
    def build(self):
        return self.tmp / "build"

    @property
    def copy(self):
        return self.build / "miniaudio-patched" / "miniaudio.h"

    def target_includes(self, run):
        for line in run.stdout.splitlines():
            if line.startswith("-- target includes: "):
                return set(line.removeprefix("-- target includes: ").split(";"))
        self.fail("no target includes in:\n" + run.stdout)

    def assert_patched(self, run, folder):
        """The copy is the header with the one return fixed, and the target's."""
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assert_copy_is_fixed(folder)
        self.assertEqual(self.target_includes(run), {str(self.copy.parent)})
        self.assertIn(f"patched with {PATCH}", run.stdout)
        self.assertIn(f"as {self.copy}", run.stdout)

    def assert_copy_is_fixed(self, folder):
        original = (folder / "miniaudio.h").read_text()
        self.assertEqual(original.count(SET_CURRENT_DEVICE), 1)
        self.assertEqual(self.copy.read_text(),
                         original.replace(SET_CURRENT_DEVICE, SET_CURRENT_DEVICE.replace(FAULTY, FIXED)))

    def assert_used_as_is(self, run, folder, why):
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(self.target_includes(run), {str(folder)})
        self.assertFalse(self.copy.parent.exists())
        self.assertIn(f"{folder / 'miniaudio.h'} {why}", run.stdout)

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

    def test_0_11_25_is_patched_in_a_copy_the_target_includes(self):
        folder = self.install()
        self.assert_patched(self.configure(homebrew_prefix=self.brew), folder)

    def test_0_11_25_that_cannot_take_the_patch_fails_the_configure(self):
        cases = [
            ("the lines are not there", core_audio_open(block="")),
            ("indented otherwise", core_audio_open(block=SET_CURRENT_DEVICE.replace("    ", "\t"))),
            ("twice in the function", core_audio_open(block=SET_CURRENT_DEVICE * 2)),
            ("in another function only", core_audio_open(block="", after=SET_CURRENT_DEVICE)),
        ]
        for why, body in cases:
            with self.subTest(why):
                shutil.rmtree(self.brew, ignore_errors=True)
                folder = self.install(body=body)
                run = self.configure(homebrew_prefix=self.brew)
                self.assertNotEqual(run.returncode, 0, run.stdout)
                text = " ".join((run.stdout + run.stderr).split())
                self.assertIn(f"{folder / 'miniaudio.h'} is miniaudio 0.11.25 but does not hold", text)
                self.assertIn("ma_device_init_internal__coreaudio(", text)
                self.assertIn(f"the lines {PATCH} changes", text)
                self.assertIn(FAULTY.strip(), text)
                self.assertNotIn("patched with", text)

    def test_0_11_25_fixed_by_its_packager_is_used_as_is(self):
        folder = self.install(body=core_audio_open(block=SET_CURRENT_DEVICE.replace(FAULTY, FIXED)))
        self.assert_used_as_is(self.configure(homebrew_prefix=self.brew), folder, "carries the fix")

    def test_a_later_release_is_used_as_is(self):
        # Even with the old lines: a later release is taken as its authors left it.
        folder = self.install(version=(0, 11, 26), body=core_audio_open())
        run = self.configure(homebrew_prefix=self.brew)
        self.assert_used_as_is(run, folder, "used as is (the patch for 0.11.25 is not needed)")
        self.assertIn("miniaudio 0.11.26:", run.stdout)

    def test_configuring_again_follows_the_header(self):
        folder = self.install()
        self.assert_patched(self.configure(homebrew_prefix=self.brew), folder)

        # Nothing changed: the copy is not written again, so nothing rebuilds.
        written = self.copy.stat().st_mtime_ns
        self.assert_patched(self.configure(homebrew_prefix=self.brew, fresh=False), folder)
        self.assertEqual(self.copy.stat().st_mtime_ns, written)

        # The header replaced in place: the next build configures again and
        # copies it again. Dated ahead so the build sees it newer at any clock
        # resolution.
        self.install(body=core_audio_open() + "/* packaged again */\n")
        later = self.copy.stat().st_mtime + 10
        os.utime(folder / "miniaudio.h", (later, later))
        env = dict(os.environ, HOMEBREW_PREFIX=str(self.brew), PATH=f"{self.bin}:/usr/bin:/bin")
        build = subprocess.run([CMAKE, "--build", self.build], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(build.returncode, 0, build.stdout + build.stderr)
        self.assertIn("/* packaged again */", self.copy.read_text())
        self.assert_copy_is_fixed(folder)

        # Upgraded to a later release: the original is used and the copy goes.
        self.install(version=(0, 11, 26), body=core_audio_open())
        run = self.configure(homebrew_prefix=self.brew, fresh=False)
        self.assert_used_as_is(run, folder, "used as is")

    def test_the_machines_0_11_25_differs_in_the_one_return(self):
        run = self.configure(machine=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        found = next(line.removeprefix("-- header folder: ") for line in run.stdout.splitlines()
                     if line.startswith("-- header folder: "))
        if 'found suitable version "0.11.25"' not in run.stdout:
            self.skipTest(f"{found}/miniaudio.h is not miniaudio 0.11.25")
        original = (Path(found) / "miniaudio.h").read_text().splitlines(keepends=True)
        patched = self.copy.read_text().splitlines(keepends=True)
        changes = [op for op in difflib.SequenceMatcher(None, original, patched).get_opcodes()
                   if op[0] != "equal"]
        self.assertEqual(len(changes), 1, changes)
        tag, i1, i2, j1, j2 = changes[0]
        self.assertEqual((tag, i2 - i1, j2 - j1, i1), ("replace", 1, 1, j1))
        self.assertEqual((original[i1], patched[j1]), (FAULTY, FIXED))
        self.assertIn("kAudioOutputUnitProperty_CurrentDevice", original[i1 - 3])
        self.assertEqual(self.target_includes(run), {str(self.copy.parent)})


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The scripts a Mac user runs keep to what a Mac has: bash 3.2 and BSD tools.

A Mac's /bin/bash is 3.2 and its sed, grep, date, stat and readlink are BSD's.
Here the scripts' version read and argument parsing run with a sed that refuses
GNU extensions as BSD's does (GNU sed --posix; on a Mac, its own sed), each in a
sandbox where nothing can install or build; and a lint holds the scripts to what
bash 3.2 and BSD tools have. This machine's bash may be newer than 3.2, so the
lint, not a run, covers bash's version here; on a Mac the runs use /bin/bash 3.2.
"""
import os
import platform
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SCRIPTS = ROOT / "scripts"
BASH = "/bin/bash"

# What a Mac user runs: held to bash 3.2 and BSD tools.
MAC_SCRIPTS = ["install-deps", "test", "demo", "fuzz", "bench", "mac-check"]
# Linux only, never run on a Mac: the private audio servers' test bed, and the
# macOS cross build with its toolchain (CI's check on Linux).
LINUX_ONLY_SCRIPTS = ["audio-testbed", "audio-testbed-coreaudio-sim", "mac-cross", "install-mac-cross"]

# A line that only Linux reaches may carry this; the lint then passes it.
LINUX_ONLY_MARK = "# linux-only"


# ---------------------------------------------------------------- the lint
def basic_regex_escapes(line):
    """\\+, \\? and \\| in a sed or grep basic regex: GNU's, not BSD's."""
    for m in re.finditer(r"\b(sed|grep)\b((?:\s+-[A-Za-z]+)*)", line):
        flags = m.group(2)
        extended = "E" in flags or (m.group(1) == "sed" and "r" in flags)
        if not extended and re.search(r"\\[+?|]", line[m.end():]):
            return True
    return False


LINE_RULES = {
    "mapfile": lambda l: re.search(r"\b(mapfile|readarray)\b", l),
    "declare -A/-n/-g": lambda l: re.search(r"\b(declare|local|typeset)\s+(-\w+\s+)*-[a-zA-Z]*[Ang]", l),
    "case conversion": lambda l: re.search(r"\$\{\w+(\[[^]]*\])?(,|\^)", l),
    "|& or &>>": lambda l: re.search(r"\|&|&>>", l),
    "basic regex \\+ \\? \\|": basic_regex_escapes,
    "sed -i without suffix": lambda l: re.search(r"\bsed\b(\s+-[a-zA-Z]+)*\s+-[a-zA-Z]*i(\s|$)", l),
    "readlink -f": lambda l: re.search(r"\breadlink\s+(-\w+\s+)*-[a-zA-Z]*f", l),
    "date %N": lambda l: re.search(r"\bdate\b.*%[0-9]*N", l),
    "grep -P": lambda l: re.search(r"\bgrep\s+(-\w+\s+)*-[a-zA-Z]*P", l),
    "stat -c": lambda l: re.search(r"\bstat\s+(-\w+\s+)*(-[a-zA-Z]*c|--format|--printf)", l),
    "timeout": lambda l: re.search(r"(^|[\s;&|(`])timeout\s", l),
    "/proc": lambda l: re.search(r"(^|[^\w.])/proc\b", l),
}
EMPTY_ARRAY = "empty array expanded"
# How far above an expansion a length test may guard it (an if and a log line).
GUARD_LINES = 3


def code_lines(text):
    """(line number, line) for each line that is not a comment alone."""
    return [(n, line) for n, line in enumerate(text.splitlines(), 1)
            if not line.lstrip().startswith("#")]


def bare_empty_arrays(lines):
    """Expansions of an array that starts empty, neither in the ${a[@]+"${a[@]}"}
    form nor after a length test: "unbound variable" under set -u before bash 4.4."""
    text = "\n".join(line for _, line in lines)
    names = set(re.findall(r"(?:^|\s)([A-Za-z_]\w*)=\(\)", text, re.M))
    found = []
    for i, (n, line) in enumerate(lines):
        for name in names:
            for m in re.finditer(r"\$\{%s\[[@*]\]\}" % re.escape(name), line):
                if line[:m.start()].endswith('${%s[@]+"' % name):
                    continue
                above = [l for _, l in lines[max(0, i - GUARD_LINES):i + 1]]
                if any("${#%s[@]}" % name in l for l in above):
                    continue
                found.append((n, EMPTY_ARRAY))
    return found


def lint(text, honour_marks=True):
    """(line number, rule) for each use of what bash 3.2 or BSD tools lack."""
    lines = code_lines(text)
    if honour_marks:
        lines = [(n, l) for n, l in lines if LINUX_ONLY_MARK not in l]
    found = [(n, rule) for n, l in lines for rule, fires in LINE_RULES.items() if fires(l)]
    return found + bare_empty_arrays(lines)


# (rule, a planted line it must catch, the portable line it must pass)
LINT_CASES = [
    ("mapfile", "mapfile -t lines <list.txt", 'while IFS= read -r l; do lines+=("$l"); done <list.txt'),
    ("mapfile", "readarray -t lines <list.txt", "read -r -a words <<<\"$line\""),
    ("declare -A/-n/-g", "declare -A max_len=([jesc_fuzz]=4096)", "targets=(jesc_fuzz:4096)"),
    ("declare -A/-n/-g", "    local -A seen", "    local seen="),
    ("declare -A/-n/-g", "declare -n ref=$1", 'eval "value=\\${$1}"'),
    ("case conversion", 'arch=${1,,}', 'arch=$(printf %s "$1" | tr "[:upper:]" "[:lower:]")'),
    ("case conversion", 'echo "${name^^}"', 'echo "${name#v}"'),
    ("|& or &>>", "make |& tee log", "make 2>&1 | tee log"),
    ("|& or &>>", "echo hi &>>log", "echo hi >>log 2>&1"),
    ("basic regex \\+ \\? \\|",
     "major=$(sed -n 's/^#define MA_VERSION_MAJOR[[:space:]]\\+\\([0-9]\\+\\).*/\\1/p' \"$1\")",
     "major=$(sed -n 's/^#define MA_VERSION_MAJOR[[:space:]][[:space:]]*\\([0-9][0-9]*\\).*/\\1/p' \"$1\")"),
    ("basic regex \\+ \\? \\|", "grep -q 'pulse\\|pipewire' list", "grep -Eq 'pulse|pipewire' list"),
    ("basic regex \\+ \\? \\|", "sed -n 's/^v\\?//p'", "sed -E -n 's/^v?//p'"),
    ("sed -i without suffix", "sed -i 's/a/b/' file", "sed -i.bak 's/a/b/' file && rm file.bak"),
    ("sed -i without suffix", "sed -n -i 's/a/b/p' file", "sed -n 's/a/b/p' file >file.new"),
    ("readlink -f", 'root=$(readlink -f "$0")', 'root=$(cd "$(dirname "$0")/.." && pwd)'),
    ("date %N", "start=$(date +%s%N)", "start=$(date +%s)"),
    ("date %N", "date +%H:%M:%S.%3N", "date +%H:%M:%S"),
    ("grep -P", "grep -oP '\\d+' log", "grep -Eo '[0-9]+' log"),
    ("stat -c", 'size=$(stat -c %s "$f")', 'size=$(wc -c <"$f")'),
    ("stat -c", 'stat --format=%s "$f"', 'ls -l "$f"'),
    ("timeout", "    timeout 5 pactl info >/dev/null 2>&1", "    pactl info >/dev/null 2>&1"),
    ("timeout", "x=$(timeout 2 cat)", "x=$(cat)"),
    ("/proc", 'echo "== load: $(cat /proc/loadavg)"', 'echo "== load: $(uptime)"'),
    ("/proc", "for p in /proc/[0-9]*; do :; done", "for p in \"$dir\"/*; do :; done"),
    (EMPTY_ARRAY, 'args=()\nrun tool "${args[@]}"', 'args=()\nrun tool ${args[@]+"${args[@]}"}'),
    (EMPTY_ARRAY, 'left=()\necho "left: ${left[*]}"',
     'left=()\nif ((${#left[@]})); then\n    echo "left: ${left[*]}"\nfi'),
    (EMPTY_ARRAY, 'f() {\n    local unit units=()\n    cmd "${units[@]}"\n}',
     'f() {\n    local unit units=()\n    ((${#units[@]})) || return 0\n    cmd "${units[@]}"\n}'),
]


class Lint(unittest.TestCase):
    def test_each_rule_catches_its_planted_line_and_passes_the_portable_one(self):
        for rule, bad, good in LINT_CASES:
            with self.subTest(rule=rule, bad=bad):
                self.assertIn(rule, [r for _, r in lint(bad)])
                self.assertEqual(lint(good), [])

    def test_every_rule_has_a_planted_line(self):
        self.assertEqual(set(LINE_RULES) | {EMPTY_ARRAY}, {rule for rule, _, _ in LINT_CASES})

    def test_a_marked_line_passes_and_a_comment_is_not_code(self):
        self.assertEqual(lint("timeout 5 pactl info  # linux-only: a Mac returned above"), [])
        self.assertEqual(lint("# reads /proc, then timeout 5 sed -i x"), [])

    def test_the_scripts_a_mac_runs_pass(self):
        for name in MAC_SCRIPTS:
            with self.subTest(script=name):
                self.assertEqual(lint((SCRIPTS / name).read_text()), [])

    def test_every_linux_only_mark_is_needed(self):
        # A mark that no rule would fire on hides nothing and should go.
        for name in MAC_SCRIPTS:
            for n, line in code_lines((SCRIPTS / name).read_text()):
                if LINUX_ONLY_MARK in line:
                    with self.subTest(script=name, line=n):
                        self.assertNotEqual(lint(line, honour_marks=False), [])

    def test_every_script_is_either_a_macs_or_linux_only(self):
        on_disk = {p.name for p in SCRIPTS.iterdir() if p.is_file()}
        self.assertEqual(on_disk, set(MAC_SCRIPTS) | set(LINUX_ONLY_SCRIPTS))


# ---------------------------------------------------------------- runs under a BSD-like sed
def real_sed():
    return shutil.which("sed") or "/usr/bin/sed"


def sed_is_gnu():
    return subprocess.run([real_sed(), "--posix", "-n", "p"], input="", capture_output=True,
                          text=True).returncode == 0


def write_tool(folder, name, body):
    path = folder / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


def header(major, minor, rev, gap="     "):
    return (f"#ifndef miniaudio_h\n#define MA_VERSION_MAJOR{gap}{major}\n"
            f"#define MA_VERSION_MINOR{gap}{minor}\n#define MA_VERSION_REVISION{gap}{rev}\n"
            f"#define MA_VERSION_STRING   \"{major}.{minor}.{rev}\"\n")


# The version read as it was: GNU sed reads it, BSD sed and sed --posix match nothing.
OLD_VERSION_READ = r"""miniaudio_header_version() {
    local major minor rev
    major=$(sed -n 's/^#define MA_VERSION_MAJOR[[:space:]]\+\([0-9]\+\).*/\1/p' "$1")
    minor=$(sed -n 's/^#define MA_VERSION_MINOR[[:space:]]\+\([0-9]\+\).*/\1/p' "$1")
    rev=$(sed -n 's/^#define MA_VERSION_REVISION[[:space:]]\+\([0-9]\+\).*/\1/p' "$1")
    printf '%s.%s.%s\n' "$major" "$minor" "$rev"
}
"""
VERSION_READ = re.compile(r"^miniaudio_header_version\(\) \{\n.*?^\}\n", re.S | re.M)


class MacLikeTools(unittest.TestCase):
    """A temporary folder with a bin/ first on PATH: sed that refuses GNU's extensions."""

    def setUp(self):
        self.tmp = Path(os.path.realpath(tempfile.mkdtemp(prefix="pemble-mac-scripts-")))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        if sed_is_gnu():
            write_tool(self.bin, "sed", f'exec "{real_sed()}" --posix "$@"\n')
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("PEMBLE_", "BENCH_", "FUZZ_")) and k != "PWD"}
        self.env["PATH"] = f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"

    def bash(self, args, env=None, cwd=None):
        return subprocess.run([BASH, *map(str, args)], env={**self.env, **(env or {})}, cwd=cwd,
                              capture_output=True, text=True, timeout=60)


class VersionRead(MacLikeTools):
    def read_version(self, function, text):
        (self.tmp / "read.sh").write_text(
            "set -euo pipefail\n" + function + 'miniaudio_header_version "$1"\n')
        (self.tmp / "miniaudio.h").write_text(text)
        return self.bash([self.tmp / "read.sh", self.tmp / "miniaudio.h"])

    def test_the_version_read_under_a_bsd_like_sed(self):
        function = VERSION_READ.search((SCRIPTS / "install-deps").read_text()).group(0)
        cases = [
            ("spaces, as the library writes it", header(0, 11, 25), "0.11.25"),
            ("a tab", header(0, 11, 25, gap="\t"), "0.11.25"),
            ("a two-digit revision after the one we need", header(0, 11, 103), "0.11.103"),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                run = self.read_version(function, text)
                self.assertEqual((run.returncode, run.stdout), (0, want + "\n"), run.stderr)

    def test_the_old_read_fails_under_a_bsd_like_sed(self):
        # The fixture shows the fault: the old patterns match nothing here.
        run = self.read_version(OLD_VERSION_READ, header(0, 11, 25))
        self.assertEqual(run.stdout, "..\n", run.stderr)

    @unittest.skipUnless(sed_is_gnu(), "only GNU sed has the extension")
    def test_the_old_read_works_with_gnu_extensions(self):
        # ...and only the missing extensions make it fail: plain GNU sed reads it.
        (self.tmp / "miniaudio.h").write_text(header(0, 11, 25))
        (self.tmp / "read.sh").write_text(OLD_VERSION_READ + 'miniaudio_header_version "$1"\n')
        run = subprocess.run([BASH, str(self.tmp / "read.sh"), str(self.tmp / "miniaudio.h")],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.stdout, "0.11.25\n")


class InstallDepsOnMac(MacLikeTools):
    """install-deps' macOS branch against a fake uname (Darwin) and a fake Homebrew."""

    FORMULAS = ["miniaudio", "cmake", "ninja", "googletest", "google-benchmark", "nlohmann-json"]

    def setUp(self):
        super().setUp()
        self.prefix = self.tmp / "homebrew"
        (self.prefix / "include").mkdir(parents=True)
        write_tool(self.bin, "uname", 'echo Darwin\n')
        write_tool(self.bin, "brew", f"""p='{self.prefix}'
case "$1" in
    --prefix) echo "$p" ;;
    list) grep -qx "$3" "$p/installed" ;;
    install) shift; echo "$*" >>"$p/install.log" ;;
    *) exit 64 ;;
esac
""")
        (self.tmp / "scripts").mkdir()

    def run_install_deps(self, text, installed=FORMULAS, header_at="miniaudio/miniaudio.h"):
        (self.prefix / "installed").write_text("".join(f + "\n" for f in installed))
        path = self.prefix / "include" / header_at
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return self.bash([SCRIPTS / "install-deps"])

    def test_version_check(self):
        cases = [
            ("the release we need", header(0, 11, 25), 0, "is miniaudio 0.11.25"),
            ("a later 0.11 release", header(0, 11, 26), 0, "is miniaudio 0.11.26"),
            ("an earlier revision", header(0, 11, 24), 1, "is miniaudio 0.11.24; the build needs"),
            ("the next minor release", header(0, 12, 0), 1, "is miniaudio 0.12.0; the build needs"),
            ("no version in the header", "#define MA_VERSION_MAJOR x\n", 1, "is miniaudio ..; the build needs"),
        ]
        for name, text, rc, message in cases:
            with self.subTest(name):
                run = self.run_install_deps(text)
                self.assertEqual(run.returncode, rc, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertFalse((self.prefix / "install.log").exists())

    def test_header_in_the_prefix_include_folder(self):
        run = self.run_install_deps(header(0, 11, 25), header_at="miniaudio.h")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("include/miniaudio.h is miniaudio 0.11.25", run.stderr)

    def test_installs_only_the_missing_formulas(self):
        run = self.run_install_deps(header(0, 11, 25), installed=["miniaudio", "cmake", "nlohmann-json"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual((self.prefix / "install.log").read_text(), "ninja googletest google-benchmark\n")

    def test_the_old_version_read_stops_a_mac_at_its_first_step(self):
        text = (SCRIPTS / "install-deps").read_text()
        planted = VERSION_READ.sub(lambda _: OLD_VERSION_READ, text, count=1)
        self.assertNotEqual(planted, text)
        (self.tmp / "scripts" / "install-deps").write_text(planted)
        (self.prefix / "installed").write_text("".join(f + "\n" for f in self.FORMULAS))
        (self.prefix / "include" / "miniaudio.h").write_text(header(0, 11, 25))
        run = self.bash([self.tmp / "scripts" / "install-deps"])
        self.assertEqual(run.returncode, 1)
        self.assertIn("is miniaudio ..;", run.stderr)


class ArgumentParsing(MacLikeTools):
    """Each script's arguments, read with PEMBLE_PARSE_ONLY=1 in a sandbox: a copy of the
    script beside an install-deps, and before a cmake and ctest, that record being run."""

    def setUp(self):
        super().setUp()
        self.root = self.tmp / "tree"
        (self.root / "scripts").mkdir(parents=True)
        self.ran = self.tmp / "ran.log"
        for tool in ("cmake", "ctest"):
            write_tool(self.bin, tool, f'echo {tool} >>"{self.ran}"; exit 1\n')
        write_tool(self.root / "scripts", "install-deps", f'echo install-deps >>"{self.ran}"; exit 1\n')
        self.cwd = self.tmp / "here"
        self.cwd.mkdir()

    def parse(self, script, args, env=None):
        shutil.copy(SCRIPTS / script, self.root / "scripts" / script)
        self.ran.unlink(missing_ok=True)
        run = self.bash([self.root / "scripts" / script, *args], env={"PEMBLE_PARSE_ONLY": "1", **(env or {})},
                        cwd=self.cwd)
        self.assertFalse(self.ran.exists(), f"{script} went past its arguments")
        return run

    def test_parses(self):
        fuzz_targets = ["target=request_fuzz:8192", "target=line_reader_fuzz:20000", "target=jesc_fuzz:4096"]
        cases = [
            # With no argument, Linux goes on to the simulated Mac; a named preset is that one alone.
            ("test", [], {}, ["preset=default"] + (["then=coreaudio-sim"] if platform.system() == "Linux" else [])),
            ("test", ["default"], {}, ["preset=default"]),
            ("test", ["asan", "-L", "unit"], {}, ["preset=asan", "ctest=-L", "ctest=unit"]),
            ("test", ["default", "-R", "a test"], {}, ["preset=default", "ctest=-R", "ctest=a test"]),
            ("fuzz", [], {}, ["seconds=10", *fuzz_targets]),
            ("fuzz", ["600"], {}, ["seconds=600", *fuzz_targets]),
            ("bench", [], {}, ["records=10000", "min_time=0.2"]),
            ("bench", ["--quick"], {}, ["records=1000", "min_time=0.05", "arg=--quick"]),
            ("bench", ["--runs", "20", "--quick"], {"BENCH_MIN_TIME": "1"},
             ["records=1000", "min_time=1", "arg=--quick", "arg=--runs", "arg=20"]),
            ("demo", [], {}, ["seconds=4", f"out={self.root}/build/demo.wav"]),
            ("demo", ["2", "take.wav"], {}, ["seconds=2", f"out={self.cwd}/take.wav"]),
            ("demo", ["2", "/somewhere/take.wav"], {}, ["seconds=2", "out=/somewhere/take.wav"]),
        ]
        for script, args, env, want in cases:
            with self.subTest(script=script, args=args, env=env):
                run = self.parse(script, args, env)
                self.assertEqual((run.returncode, run.stdout.splitlines()), (0, want), run.stderr)

    def test_refuses(self):
        cases = [
            ("fuzz", ["ten"], 2, "usage: scripts/fuzz [SECONDS]"),
            ("fuzz", ["-5"], 2, "usage: scripts/fuzz [SECONDS]"),
            ("mac-check", [], 1, "usage: scripts/mac-check BINARY [ARCH...]"),
        ]
        for script, args, rc, message in cases:
            with self.subTest(script=script, args=args):
                run = self.parse(script, args)
                self.assertEqual(run.returncode, rc, run.stderr)
                self.assertIn(message, run.stderr)


class BenchOnMac(MacLikeTools):
    """scripts/bench on a Mac (a fake uname) builds and runs the micro-benchmarks only, and
    stops before the Linux tables: a fake cmake makes a cache and a pemble_bench that log."""

    def test_runs_the_micro_benchmarks_and_stops(self):
        root = self.tmp / "tree"
        (root / "scripts").mkdir(parents=True)
        shutil.copy(SCRIPTS / "bench", root / "scripts" / "bench")
        log = self.tmp / "ran.log"
        write_tool(self.bin, "uname", "echo Darwin\n")
        write_tool(self.bin, "cmake", f"""echo "cmake $*" >>"{log}"
if [ "$1" = -S ]; then
    mkdir -p build/bench/bench
    echo 'benchmark_DIR:PATH=/opt/homebrew/lib/cmake/benchmark' >build/bench/CMakeCache.txt
    printf '#!/bin/sh\\necho "pemble_bench $*" >>"{log}"\\n' >build/bench/bench/pemble_bench
    chmod +x build/bench/bench/pemble_bench
fi
""")
        run = self.bash([root / "scripts" / "bench", "--quick"], cwd=self.tmp)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(log.read_text().splitlines()[1:], [
            "cmake --build build/bench -j2 --target pemble_bench",
            "pemble_bench --benchmark_min_time=0.05",
        ])
        self.assertIn("need Linux", run.stderr)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""What may include what in src/: the README's table of libraries, checked.

The README ("What may include what") names each library of src/, the files it
owns, the libraries it may use and whether it may include the audio library's
header. This test reads that table and holds the tree to it:

- every include in src/: a file includes its own library's headers and those of
  the libraries its row names, in quotes (a project header in angle brackets is
  read as an include all the same, and reported), the audio library's header
  only where the row says yes, whether directly or through the headers it
  includes however deep, and no two files include each other in a circle;
- the build's CMake files: each library is made, given its sources and linked in
  src/CMakeLists.txt alone (a link in tests/ or in a nested file under src/ is
  reported), links exactly the libraries its row names, read through the
  variables the file sets (a variable it does not set, or a link to a target
  named by a variable, is reported), and compiles only files of its own; and the
  table itself has no circle;
- the built libraries (given as NAME=ARCHIVE arguments, as ctest does): a
  function or object a library uses that it does not define itself is defined
  only in the libraries its row names, so a call that bypasses the headers
  (a declaration written by hand) is caught too.

So the README, the build and the code cannot drift apart. Each fault is also
planted in a copy of src/ and of the README (or in the symbols of the built
libraries) to show that the check finds it.
"""
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
README = ROOT / "README.md"

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
LIBRARY_HEADERS = {"miniaudio.h", "miniaudio/miniaudio.h"}


class Table:
    """The README's table: library -> (owned paths, libraries it may use, may include the audio library)."""

    def __init__(self, readme):
        self.rows = {}
        self.problems = []
        text = readme.read_text()
        section = text.split("### What may include what", 1)
        if len(section) < 2:
            self.problems.append("README: no 'What may include what' section")
            return
        lines = []  # the first table under the heading, up to its last row
        for line in section[1].splitlines():
            if line.startswith("|"):
                lines.append(line)
            elif lines:
                break
        if not lines or not lines[0].startswith("| library |"):
            self.problems.append("README: no table of libraries under 'What may include what'")
            return
        for line in lines[2:]:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) != 4:
                self.problems.append(f"README: a row of the table is not 4 cells: {line}")
                continue
            names = re.findall(r"`([^`]+)`", cells[0])
            if len(names) != 1:
                self.problems.append(f"README: a row names no library: {line}")
                continue
            uses = re.findall(r"`([^`]+)`", cells[2])
            audio = cells[3].split(":")[0].strip()
            if audio not in {"yes", "no"}:
                self.problems.append(f"README: {names[0]}: the audio library cell starts neither yes nor no")
            self.rows[names[0]] = (re.findall(r"`([^`]+)`", cells[1]), uses, audio == "yes")

    def owner(self, rel):
        """The library whose row names rel most closely (a file, or the folder it lies in)."""
        best, best_len = None, -1
        for name, (paths, _, _) in self.rows.items():
            for p in paths:
                if (rel == p or (p.endswith("/") and rel.startswith(p))) and len(p) > best_len:
                    best, best_len = name, len(p)
        return best

    def circles(self):
        found, state = [], {}

        def visit(node, trail):
            state[node] = "open"
            for nxt in self.rows.get(node, ((), (), False))[1]:
                if state.get(nxt) == "open":
                    found.append("table circle: " + " -> ".join(trail[trail.index(nxt):] + [nxt]))
                elif nxt in self.rows and nxt not in state:
                    visit(nxt, trail + [nxt])
            state[node] = "done"

        for node in self.rows:
            if node not in state:
                visit(node, [node])
        return found


PROJECT_FOLDERS = {"app", "capture", "output", "platform", "protocol"}


def is_project_header(src, name):
    """A header of src/, whichever brackets name it (a generated one by its folder)."""
    return (src / name).is_file() or name.split("/", 1)[0] in PROJECT_FOLDERS


def include_breaches(src, table):
    """Every include in src that the table forbids, every circle between files, and
    the audio library's header reached through other headers where a row says no."""
    found = []
    graph = {}
    direct_audio = set()  # files that include the audio library's header themselves
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp", ".c"}:
            continue
        rel = path.relative_to(src).as_posix()
        lib = table.owner(rel)
        if lib is None:
            found.append(f"{rel}: in no library of the table")
            continue
        paths, uses, audio = table.rows[lib]
        graph[rel] = []
        for kind, name in INCLUDE.findall(path.read_text(errors="replace")):
            if kind == "<" and name in LIBRARY_HEADERS:
                direct_audio.add(rel)
                if not audio:
                    found.append(f"{rel}: includes the audio library, which {lib} may not")
                continue
            if kind == "<" and not is_project_header(src, name):
                continue
            if kind == "<":
                # Found on the include path all the same, but read as a system
                # header: the project's own are named in quotes.
                found.append(f"{rel}: includes {name} in angle brackets, as if it were a system header")
            graph[rel].append(name)
            target = table.owner(name)
            if target is None:
                found.append(f"{rel}: includes {name}, which is in no library of the table")
            elif target != lib and target not in uses:
                found.append(f"{rel}: includes {name} ({target}); {lib} may use only "
                             f"{', '.join(uses) or 'no other library'}")
    return found + file_circles(graph) + audio_reaches(graph, direct_audio, table)


def audio_reaches(graph, direct_audio, table):
    """Files of a library whose row says no that reach the audio library's header
    through the headers they include, however deep; each named once, by the
    shortest chain."""
    found = []
    for rel in sorted(graph):
        lib = table.owner(rel)
        if table.rows[lib][2] or rel in direct_audio:
            continue
        trail, seen, todo = {}, {rel}, [rel]
        while todo:
            node = todo.pop(0)
            for nxt in graph.get(node, []):
                if nxt not in seen and nxt in graph:
                    seen.add(nxt)
                    trail[nxt] = node
                    todo.append(nxt)
        hits = [n for n in seen if n in direct_audio]
        if not hits:
            continue
        hit = min(hits, key=lambda n: (len(chain_to(trail, rel, n)), n))
        found.append(f"{rel}: reaches the audio library through {' -> '.join(chain_to(trail, rel, hit))}, "
                     f"which {lib} may not")
    return found


def chain_to(trail, start, end):
    chain = [end]
    while chain[-1] != start:
        chain.append(trail[chain[-1]])
    return list(reversed(chain[:-1]))


def file_circles(graph):
    """Include circles between files, each named once by its path."""
    found, state = [], {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                found.append("circle: " + " -> ".join(trail[trail.index(nxt):] + [nxt]))
            elif nxt in graph and nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    return found


CALL = re.compile(r"\b(add_library|pemble_library|target_sources|target_link_libraries)\(\s*([\w${}-]+)([^)]*)\)", re.S)
SET = re.compile(r"\b(?:set\(\s*(\w+)|list\(\s*APPEND\s+(\w+))([^)]*)\)", re.S)
VARIABLE = re.compile(r"\$\{(\w+)\}")


def cmake_files(root):
    """Every CMake file of the project but the build trees: a link may be made
    in any of them (tests/, a nested file under src/, an included module)."""
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        if rel.parts[0].startswith("build") or rel.parts[0].startswith(".") or "CMakeFiles" in rel.parts:
            continue
        if path.name == "CMakeLists.txt" or path.suffix == ".cmake":
            yield rel.as_posix(), path.read_text(errors="replace")


def expand(args, variables, unread):
    """args with every ${VAR} the file sets replaced by its values (recursively);
    a variable it does not set is put in unread, unless it is CMake's own."""
    for _ in range(10):
        def value(m):
            name = m.group(1)
            if name in variables:
                return " ".join(variables[name])
            if not name.startswith("CMAKE_"):
                unread.add(name)
            return ""
        args, n = VARIABLE.subn(value, args)
        if not n:
            break
    return args


def build_breaches(src, table):
    """Where the build's CMake files and the table disagree: each library is
    made, given its sources and linked in src/CMakeLists.txt alone, with every
    link read as the build reads it, through the variables the file sets."""
    found = []
    links, sources, defined = {}, {}, set()
    for rel, text in cmake_files(src.parent):
        variables = {}
        for name, appended, values in SET.findall(text):
            variables.setdefault(name or appended, []).extend(values.split())
        at_home = rel == "src/CMakeLists.txt"
        for call, target, args in CALL.findall(text):
            unread = set()
            args = expand(args, variables, unread)
            named = {t for t in re.findall(r"\b(pemble_\w+)", args) if t in table.rows}
            if "$" in target:
                if call == "target_link_libraries" and named:
                    found.append(f"{rel}: links {', '.join(sorted(named))} to a target named by a variable "
                                 f"({target}), which the check cannot hold to a row")
                continue
            if target not in table.rows and call != "add_library" and call != "pemble_library":
                continue
            if not at_home and target in table.rows:
                found.append(f"{rel}: {call} of {target} outside src/CMakeLists.txt, where the table's "
                             f"libraries are made and linked")
                continue
            if call in {"add_library", "pemble_library"}:
                if at_home:
                    defined.add(target)
            if call == "target_link_libraries":
                for name in sorted(unread):
                    found.append(f"{target}: links through ${{{name}}}, which {rel} does not set")
                links.setdefault(target, set()).update(
                    t for t in re.findall(r"\b(pemble_\w+)", args) if t != "pemble_warnings")
            elif call != "add_library" or at_home:
                sources.setdefault(target, []).extend(re.findall(r"[\w/]+\.(?:cpp|c)\b", args))
    for lib, (_, uses, _) in table.rows.items():
        if lib not in defined:
            found.append(f"{lib}: no such library in src/CMakeLists.txt")
            continue
        if links.get(lib, set()) != set(uses):
            extra = sorted(links.get(lib, set()) - set(uses))
            missing = sorted(set(uses) - links.get(lib, set()))
            found.append(f"{lib}: its links differ from its row: beyond it {', '.join(extra) or 'none'}, "
                         f"missing {', '.join(missing) or 'none'}")
        for f in sources.get(lib, []):
            if table.owner(f) != lib:
                found.append(f"{lib} compiles {f}, which is {table.owner(f) or 'in no library'}'s")
    # Every other library of src/ is the umbrella the tests link; the program is
    # main() and what it links.
    for target in sorted(defined - set(table.rows) - {"pemble_core"}):
        found.append(f"{target}: a library of src/CMakeLists.txt that the table does not name")
    return found


def closure(table, lib):
    """The libraries lib may use, itself among them, following each row's uses."""
    seen, todo = set(), [lib]
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo.extend(table.rows.get(name, ((), (), False))[1])
    return seen


def symbol_breaches(table, defined, undefined):
    """Symbols a library uses that only libraries outside its row define.

    defined and undefined map each library to the set of its global symbols
    (as nm names them); a symbol no library defines comes from the system.
    """
    found = []
    for lib in sorted(undefined):
        allowed = closure(table, lib)
        for sym in sorted(undefined[lib] - defined.get(lib, set())):
            owners = {other for other, syms in defined.items() if sym in syms}
            if owners and not owners & allowed:
                found.append(f"{lib} uses {sym}, which only {', '.join(sorted(owners))} defines")
    return found


def archive_symbols(path, which):
    out = subprocess.run(["nm", "-g", "-P", which, path], capture_output=True, text=True, check=True).stdout
    # -P: "name type value size", with a line per archive member that ends in ":".
    return {line.split()[0] for line in out.splitlines() if line.strip() and not line.rstrip().endswith(":")}


def built_archives(table):
    """NAME=ARCHIVE from the command line (ctest), else the default build's, if it is built."""
    given = dict(a.split("=", 1) for a in ARCHIVES)
    if given:
        return given
    build = ROOT / "build" / "default" / "src"
    found = {lib: str(build / f"lib{lib}.a") for lib in table.rows}
    return found if all(Path(p).exists() for p in found.values()) else {}


def breaches(src, readme):
    table = Table(readme)
    if table.problems:
        return table.problems
    return table.circles() + include_breaches(src, table) + build_breaches(src, table)


class Layers(unittest.TestCase):
    def test_src_keeps_its_layers(self):
        self.assertEqual(breaches(SRC, README), [])

    def test_the_table_names_every_part(self):
        table = Table(README)
        self.assertEqual(table.problems, [])
        self.assertEqual(set(table.rows), {"pemble_platform", "pemble_protocol", "pemble_ring", "pemble_status",
                                           "pemble_capture", "pemble_output", "pemble_app"})


class BuiltLibraries(unittest.TestCase):
    """What the compiler produced: each library calls only down the table."""

    def test_libraries_use_only_the_libraries_their_row_names(self):
        table = Table(README)
        archives = built_archives(table)
        if not archives:
            self.skipTest("no built libraries (run through ctest, or build the default preset)")
        if not shutil.which("nm"):
            self.skipTest("no nm to read the libraries' symbols")
        self.assertEqual(set(archives), set(table.rows), "a built library for each row")
        defined = {lib: archive_symbols(path, "--defined-only") for lib, path in archives.items()}
        undefined = {lib: archive_symbols(path, "--undefined-only") for lib, path in archives.items()}
        self.assertEqual(symbol_breaches(table, defined, undefined), [])
        # The check sees the calls that do go down: the session queues events.
        self.assertTrue(any("status" in sym for sym in undefined["pemble_capture"] & defined["pemble_status"]))

    def test_a_planted_upward_call_is_found(self):
        # As if capture/session.cpp declared the drain by hand and called it.
        table = Table(README)
        defined = {"pemble_output": {"_Z5drainv"}, "pemble_capture": {"_Z12session_wait"},
                   "pemble_status": {"_Z6statusPKc"}}
        undefined = {"pemble_capture": {"_Z5drainv", "_Z6statusPKc", "memcpy"}}
        self.assertEqual(symbol_breaches(table, defined, undefined),
                         ["pemble_capture uses _Z5drainv, which only pemble_output defines"])


class PlantedBreaches(unittest.TestCase):
    """The check itself: a copy of src/ and the README with one planted fault must fail it."""

    def plant(self, rel, line, replace=None):
        with tempfile.TemporaryDirectory() as tmp:
            copy = Path(tmp) / "src"
            shutil.copytree(SRC, copy)
            readme = Path(tmp) / "README.md"
            shutil.copy(README, readme)
            target = readme if rel == "README.md" else copy / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            old = target.read_text() if target.exists() else ""
            if replace:
                self.assertIn(replace, old, f"nothing to replace in {rel}")
                target.write_text(old.replace(replace, line, 1))
            else:
                target.write_text(line + "\n" + old)
            return breaches(copy, readme)

    def test_each_planted_fault_is_found(self):
        cases = [
            # (why, file, line planted at its top, text the check must report)
            ("upward: platform reaches capture", "platform/clock.h", '#include "capture/session.h"',
             "platform/clock.h: includes capture/session.h"),
            ("upward: protocol reaches output", "protocol/parser.cpp", '#include "output/output.h"',
             "protocol/parser.cpp: includes output/output.h"),
            ("across: capture reaches the app", "capture/open.cpp", '#include "app/requests.h"',
             "capture/open.cpp: includes app/requests.h"),
            ("upward: capture reaches the writer, the circle the status queue's library breaks",
             "capture/session.cpp", '#include "output/output.h"', "capture/session.cpp: includes output/output.h"),
            ("upward: the ring reaches the session", "ring/ring.cpp", '#include "capture/session.h"',
             "ring/ring.cpp: includes capture/session.h"),
            ("upward: the status queue reaches the session", "status/status_queue.cpp",
             '#include "capture/session.h"', "status/status_queue.cpp: includes capture/session.h"),
            ("the library in output", "output/frame.cpp", "#include <miniaudio.h>",
             "output/frame.cpp: includes the audio library"),
            ("the library in the status queue", "status/status_queue.cpp", "#include <miniaudio.h>",
             "status/status_queue.cpp: includes the audio library"),
            ("a folder that is no library's", "util/x.h", "#pragma once", "util/x.h: in no library"),
            ("a circle of headers", "capture/dev_lock.h", '#include "capture/session.h"', "circle: "),
            ("the build links capture to output", "CMakeLists.txt",
             "target_link_libraries(pemble_capture PUBLIC pemble_output)",
             "pemble_capture: its links differ from its row: beyond it pemble_output,"),
            ("the build drops a link the table names", "CMakeLists.txt",
             "target_link_libraries(pemble_status PUBLIC pemble_protocol pemble_platform)",
             "pemble_status: its links differ from its row: beyond it none, missing pemble_ring",
             "target_link_libraries(pemble_status PUBLIC pemble_ring pemble_protocol pemble_platform)"),
            ("a session file compiled into the ring", "CMakeLists.txt",
             "target_sources(pemble_ring PRIVATE capture/session.cpp)",
             "pemble_ring compiles capture/session.cpp"),
            ("a library the table does not name", "CMakeLists.txt", "add_library(pemble_extra STATIC app/x.cpp)",
             "pemble_extra: a library of src/CMakeLists.txt that the table does not name"),
            # A project header in angle brackets is still the project's: it is read as an include.
            ("a project header in angle brackets", "output/frame.cpp", "#include <ring/ring.h>",
             "output/frame.cpp: includes ring/ring.h in angle brackets"),
            ("upward in angle brackets: capture reaches the writer", "capture/session.cpp",
             "#include <output/output.h>", "capture/session.cpp: includes output/output.h (pemble_output)"),
            # Links however they are written, wherever they are written.
            ("a link through a variable", "CMakeLists.txt",
             "set(capture_extra pemble_output)\ntarget_link_libraries(pemble_capture PUBLIC ${capture_extra})",
             "pemble_capture: its links differ from its row: beyond it pemble_output,"),
            ("a link through a list appended to", "CMakeLists.txt",
             "set(status_links pemble_ring)\nlist(APPEND status_links pemble_capture)\n"
             "target_link_libraries(pemble_status PUBLIC ${status_links})",
             "pemble_status: its links differ from its row: beyond it pemble_capture,"),
            ("a link through a variable the file does not set", "CMakeLists.txt",
             "target_link_libraries(pemble_capture PUBLIC ${OUTPUT_LIBS})",
             "pemble_capture: links through ${OUTPUT_LIBS}"),
            ("a link to a target named by a variable", "CMakeLists.txt",
             "set(lower pemble_ring)\ntarget_link_libraries(${lower} PUBLIC pemble_status)",
             "src/CMakeLists.txt: links pemble_status to a target named by a variable"),
            ("a link made in tests/CMakeLists.txt", "../tests/CMakeLists.txt",
             "target_link_libraries(pemble_capture PUBLIC pemble_output)",
             "tests/CMakeLists.txt: target_link_libraries of pemble_capture outside src/CMakeLists.txt"),
            ("a link made in a nested CMakeLists.txt under src", "capture/CMakeLists.txt",
             "target_link_libraries(pemble_capture PUBLIC pemble_output)",
             "src/capture/CMakeLists.txt: target_link_libraries of pemble_capture outside src/CMakeLists.txt"),
            # The audio library's header reached through other headers.
            ("the writer reaches the library through a capture header", "output/writer.cpp",
             '#include "capture/route.h"',
             "output/writer.cpp: reaches the audio library through capture/route.h, which pemble_output may not"),
            ("the drain reaches the library two headers deep", "capture/first_audio.h",
             '#include "capture/callbacks.h"',
             "output/drain.cpp: reaches the audio library through capture/first_audio.h -> capture/callbacks.h,"),
            ("the status queue reaches the library through the protocol", "status/status_queue.cpp",
             '#include "protocol/devices.h"',
             "status/status_queue.cpp: reaches the audio library through protocol/devices.h, which pemble_status"),
            ("the events bring the library to everything below the session", "protocol/events.h",
             "#include <miniaudio.h>",
             "status/status_queue.cpp: reaches the audio library through protocol/events.h,"),
            ("a circle in the table", "README.md",
             "| `pemble_ring` | `ring/` | `pemble_status`, `pemble_platform` | no |",
             "table circle: ", "| `pemble_ring` | `ring/` | `pemble_platform` | no |"),
            ("the table lets the ring use the session, the code does not change", "README.md",
             "| `pemble_ring` | `ring/` | `pemble_capture`, `pemble_platform` | no |",
             "pemble_ring: its links differ from its row: beyond it none, missing pemble_capture",
             "| `pemble_ring` | `ring/` | `pemble_platform` | no |"),
        ]
        for why, rel, line, expect, *replace in cases:
            with self.subTest(why):
                found = self.plant(rel, line, *replace)
                self.assertTrue(any(f.startswith(expect) for f in found), f"{why}: not found in {found}")


# NAME=ARCHIVE arguments name the built libraries; the rest go to unittest.
ARCHIVES = [a for a in sys.argv[1:] if "=" in a and not a.startswith("-")]

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + [a for a in sys.argv[1:] if a not in ARCHIVES], verbosity=2)

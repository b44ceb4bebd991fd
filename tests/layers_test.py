#!/usr/bin/env python3
"""What may include what in src/: the layers the README promises, checked.

Each folder of src/ is a subsystem. A file may include its own subsystem's
headers, those of the subsystems below it, and the few named headers across
that the README lists; the audio library only where the README says. No two
files may include each other in a circle. A change that adds an upward include
fails this test, so the README's table and the code cannot drift apart.
"""
import re
import shutil
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# Subsystem -> what it may include of the others: whole subsystems, or single
# headers ("output/output.h") where only one thing is shared across.
MAY_INCLUDE = {
    "platform": set(),
    "protocol": set(),
    "capture": {"protocol", "platform", "output/output.h"},
    "output": {"protocol", "platform", "capture/capture.h", "capture/ring.h"},
    "app": {"protocol", "platform", "capture", "output"},
}
# Who may include the audio library's header: protocol for the devices reply's
# types only, output never (it writes frames; the library's words come to it as text).
MAY_USE_LIBRARY = {"platform", "protocol", "capture", "app"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def includes(path):
    return INCLUDE.findall(path.read_text(errors="replace"))


def breaches(src):
    """Every include in src that the layers forbid, and every circle, as text."""
    found = []
    graph = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp", ".c"}:
            continue
        rel = path.relative_to(src).as_posix()
        layer = rel.split("/")[0]
        if layer not in MAY_INCLUDE:
            found.append(f"{rel}: in no subsystem ({', '.join(MAY_INCLUDE)})")
            continue
        graph[rel] = []
        for kind, name in includes(path):
            if kind == "<":
                if name in {"miniaudio.h", "miniaudio/miniaudio.h"} and layer not in MAY_USE_LIBRARY:
                    found.append(f"{rel}: includes the audio library, which {layer} may not")
                continue
            target_layer = name.split("/")[0]
            graph[rel].append(name)
            if target_layer == layer:
                continue
            if target_layer not in MAY_INCLUDE:
                found.append(f"{rel}: includes {name}, which is in no subsystem")
            elif target_layer not in MAY_INCLUDE[layer] and name not in MAY_INCLUDE[layer]:
                found.append(f"{rel}: includes {name}; {layer} may include only "
                             f"{', '.join(sorted(MAY_INCLUDE[layer])) or 'its own files'}")
    found += circles(graph)
    return found


def circles(graph):
    """Include circles between files, each named once by its path."""
    found, state = [], {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                loop = trail[trail.index(nxt):] + [nxt]
                found.append("circle: " + " -> ".join(loop))
            elif nxt in graph and nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    return found


class Layers(unittest.TestCase):
    def test_src_keeps_its_layers(self):
        self.assertEqual(breaches(SRC), [])


class PlantedBreaches(unittest.TestCase):
    """The check itself: a copy of src/ with one planted fault must fail it."""

    def plant(self, rel, line):
        with tempfile.TemporaryDirectory() as tmp:
            copy = Path(tmp) / "src"
            shutil.copytree(SRC, copy)
            target = copy / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            old = target.read_text() if target.exists() else ""
            target.write_text(line + "\n" + old)
            return breaches(copy)

    def test_each_planted_fault_is_found(self):
        cases = [
            ("upward: platform reaches capture", "platform/clock.h", '#include "capture/capture.h"',
             "platform/clock.h: includes capture/capture.h"),
            ("upward: protocol reaches output", "protocol/parser.cpp", '#include "output/output.h"',
             "protocol/parser.cpp: includes output/output.h"),
            ("across: capture reaches the app", "capture/open.cpp", '#include "app/requests.h"',
             "capture/open.cpp: includes app/requests.h"),
            ("across: output reaches a capture header it may not", "output/drain.cpp",
             '#include "capture/other.h"', "output/drain.cpp: includes capture/other.h"),
            ("the library in output", "output/frame.cpp", "#include <miniaudio.h>",
             "output/frame.cpp: includes the audio library"),
            ("a folder that is no subsystem", "util/x.h", "#pragma once", "util/x.h: in no subsystem"),
            ("a circle of headers", "capture/ring.h", '#include "capture/capture.h"', "circle: "),
        ]
        for why, rel, line, expect in cases:
            with self.subTest(why):
                found = self.plant(rel, line)
                self.assertTrue(any(f.startswith(expect) for f in found), f"{why}: not found in {found}")


if __name__ == "__main__":
    unittest.main(verbosity=2)

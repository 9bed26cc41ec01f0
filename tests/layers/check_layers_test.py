#!/usr/bin/env python3
"""The layering check on small planted trees, and on the real tree with its real table.

Usage: check_layers_test.py SOURCE_DIR TABLE (the table the configure step wrote)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = None
REAL_TABLE = None


def checker():
    return os.path.join(SOURCE_DIR, "scripts", "check-layers")


def run(*args):
    return subprocess.run([sys.executable, checker(), *args], capture_output=True, text=True)


class Tree:
    """A temporary source tree with a layer table of its own."""

    def __init__(self, files, table):
        self.root = tempfile.mkdtemp(prefix="layers-")
        for path, text in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        self.table = os.path.join(self.root, "table.txt")
        with open(self.table, "w", encoding="utf-8") as f:
            for module, (depends, cycles) in table.items():
                f.write(f"{module}\t{' '.join(depends)}\t{' '.join(cycles)}\n")

    def module(self, name, stamp=None):
        args = ["module", self.root, self.table, name]
        if stamp:
            args.append(stamp)
        return run(*args)

    def table_check(self):
        return run("table", self.root, self.table)

    def close(self):
        shutil.rmtree(self.root)


# A small tree in the real shape: two platform layers, three agent_server modules, a desktop host.
BASE_FILES = {
    "platform/result/result.hpp": "#pragma once\n",
    "platform/json/json.hpp": '#pragma once\n#include "platform/result/result.hpp"\n#include <string>\n',
    "agent_server/turn/turn.hpp": '#pragma once\n#include "agent_server/turn/error.hpp"\n',
    "agent_server/turn/error.hpp": "#pragma once\n",
    "agent_server/turn/turn.cpp": '#include "agent_server/turn/turn.hpp"\n#include "platform/json/json.hpp"\n',
    "agent_server/runtime/runtime.hpp": '#pragma once\n#include "agent_server/turn/turn.hpp"\n',
    "agent_server/runtime/runtime.cpp": '#include "agent_server/runtime/runtime.hpp"\n',
    "agent_server/queue/queue.cpp": '#include "agent_server/turn/turn.hpp"\n',
    "desktop/host/host.cpp": '#include "agent_server/runtime/runtime.hpp"\n',
    "desktop/main.cpp": '#include "desktop/host/host.cpp"\n',
}
BASE_TABLE = {
    "platform/result": ([], []),
    "platform/json": (["platform/result"], []),
    "agent_server/turn": ([], []),
    "agent_server/runtime": (["agent_server/turn"], []),
    "agent_server/queue": (["agent_server/turn"], []),
    "desktop/host": (["agent_server/runtime"], []),
    "desktop": (["desktop/host"], []),
}


def planted(extra=None, table=None):
    files = dict(BASE_FILES)
    files.update(extra or {})
    t = dict(BASE_TABLE)
    t.update(table or {})
    return Tree(files, t)


class PlantedTrees(unittest.TestCase):
    def test_the_base_tree_passes_and_writes_its_stamps(self):
        tree = planted()
        try:
            self.assertEqual(tree.table_check().returncode, 0, tree.table_check().stderr)
            for module in BASE_TABLE:
                stamp = os.path.join(tree.root, "stamps", module.replace("/", ".") + ".stamp")
                out = tree.module(module, stamp)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertTrue(os.path.exists(stamp), module)
        finally:
            tree.close()

    def test_a_planted_wrong_include_fails_with_the_file_and_both_modules(self):
        cases = [
            # (what is planted, the module checked, the message expected)
            ({"agent_server/turn/loop.cpp": '#include <vector>\n#include "agent_server/runtime/runtime.hpp"\n'},
             "agent_server/turn",
             "layering: agent_server/turn/loop.cpp includes agent_server/runtime/runtime.hpp (line 2): "
             "module turn may not depend on runtime"),
            # A relative path is judged by the file it reaches.
            ({"agent_server/turn/loop.cpp": '#include "../runtime/runtime.hpp"\n'},
             "agent_server/turn",
             "layering: agent_server/turn/loop.cpp includes agent_server/runtime/runtime.hpp (line 1): "
             "module turn may not depend on runtime"),
            # Angle brackets, a spaced directive and dot segments change nothing.
            ({"agent_server/turn/loop.hpp": '  #  include <agent_server/queue/../runtime/runtime.hpp>\n'},
             "agent_server/turn",
             "layering: agent_server/turn/loop.hpp includes agent_server/runtime/runtime.hpp (line 1): "
             "module turn may not depend on runtime"),
            # Sub-directories belong to their module.
            ({"agent_server/queue/deep/more/q.cpp": '#include "agent_server/runtime/runtime.hpp"\n'},
             "agent_server/queue",
             "layering: agent_server/queue/deep/more/q.cpp includes agent_server/runtime/runtime.hpp (line 1): "
             "module queue may not depend on runtime"),
            ({"platform/json/json.cpp": '#include "agent_server/turn/error.hpp"\n'},
             "platform/json",
             "layering: platform/json/json.cpp includes agent_server/turn/error.hpp (line 1): module json "
             "may not depend on agent_server/turn: platform/ never includes agent_server/"),
            ({"agent_server/runtime/page.cpp": '#include "desktop/host/host.cpp"\n'},
             "agent_server/runtime",
             "layering: agent_server/runtime/page.cpp includes desktop/host/host.cpp (line 1): module runtime "
             "may not depend on desktop/host: agent_server/ never includes desktop/"),
            # Platform layers name the layers they build on.
            ({"platform/result/result.cpp": '#include "platform/json/json.hpp"\n'},
             "platform/result",
             "layering: platform/result/result.cpp includes platform/json/json.hpp (line 1): "
             "module result may not depend on json"),
            ({"desktop/main.cpp": '#include "agent_server/queue/queue.cpp"\n'},
             "desktop",
             "layering: desktop/main.cpp includes agent_server/queue/queue.cpp (line 1): "
             "module desktop may not depend on agent_server/queue"),
            # A module's internal/ headers are its own, declared dependency or not, at any depth.
            ({"agent_server/turn/internal/steps.hpp": "#pragma once\n",
              "agent_server/runtime/run.cpp": '#include "agent_server/turn/internal/steps.hpp"\n'},
             "agent_server/runtime",
             "layering: agent_server/runtime/run.cpp includes agent_server/turn/internal/steps.hpp (line 1): "
             "agent_server/turn/internal/steps.hpp is internal to module turn"),
            ({"agent_server/turn/loop/internal/step.hpp": "#pragma once\n",
              "desktop/host/h.cpp": '#include "agent_server/turn/loop/internal/step.hpp"\n'},
             "desktop/host",
             "layering: desktop/host/h.cpp includes agent_server/turn/loop/internal/step.hpp (line 1): "
             "agent_server/turn/loop/internal/step.hpp is internal to module agent_server/turn"),
        ]
        for files, module, message in cases:
            with self.subTest(module=module, files=list(files)):
                tree = planted(files)
                try:
                    stamp = os.path.join(tree.root, "stamp")
                    out = tree.module(module, stamp)
                    self.assertEqual(out.returncode, 1)
                    self.assertIn(message, out.stderr)
                    self.assertFalse(os.path.exists(stamp))
                finally:
                    tree.close()

    def test_includes_that_stay_inside_the_rules_pass(self):
        cases = [
            # Any platform layer, undeclared, from agent_server/ and desktop/.
            ({"agent_server/queue/q.cpp": '#include "platform/json/json.hpp"\n'}, "agent_server/queue"),
            ({"desktop/host/h.cpp": '#include "platform/result/result.hpp"\n'}, "desktop/host"),
            # Headers beside the file, system headers, commented-out includes.
            ({"agent_server/turn/x.cpp": '#include "turn.hpp"\n#include <boost/asio.hpp>\n'
                                         '// #include "agent_server/runtime/runtime.hpp"\n'}, "agent_server/turn"),
            # The module's own internal/ headers, from its files and from each other.
            ({"agent_server/turn/internal/steps.hpp": '#pragma once\n#include "agent_server/turn/error.hpp"\n',
              "agent_server/turn/loop.cpp": '#include "agent_server/turn/internal/steps.hpp"\n'
                                            '#include "internal/steps.hpp"\n'}, "agent_server/turn"),
            # A directory merely named like it elsewhere in the path is no internal/ directory.
            ({"agent_server/turn/internals/x.hpp": "#pragma once\n",
              "agent_server/runtime/r.cpp": '#include "agent_server/turn/internals/x.hpp"\n'}, "agent_server/runtime"),
        ]
        for files, module in cases:
            with self.subTest(module=module):
                tree = planted(files)
                try:
                    out = tree.module(module)
                    self.assertEqual(out.returncode, 0, out.stderr)
                finally:
                    tree.close()

    def test_the_table_refuses_cycles_inversions_and_undeclared_modules(self):
        cases = [
            ({"agent_server/turn": (["agent_server/runtime"], [])}, {},
             "modules form a cycle: agent_server/turn -> agent_server/runtime -> agent_server/turn"),
            ({"platform/json": (["platform/result", "agent_server/turn"], [])}, {},
             "module platform/json may not depend on agent_server/turn: platform/ never includes agent_server/"),
            ({"agent_server/queue": (["agent_server/turn", "desktop/host"], [])}, {},
             "module agent_server/queue may not depend on desktop/host: agent_server/ never includes desktop/"),
            ({"agent_server/queue": (["agent_server/missing"], [])}, {},
             "module agent_server/queue depends on agent_server/missing, which is not a declared module"),
            ({}, {"agent_server/usage/usage.cpp": "int x;\n"},
             "agent_server/usage/ holds sources but module agent_server/usage is not declared"),
        ]
        for table, files, message in cases:
            with self.subTest(message=message):
                tree = planted(files, table)
                try:
                    out = tree.table_check()
                    self.assertEqual(out.returncode, 1)
                    self.assertIn(message, out.stderr)
                finally:
                    tree.close()

    def test_a_known_cycle_is_allowed_while_needed_and_refused_once_gone(self):
        files = {"agent_server/turn/store.cpp": '#include "agent_server/queue/queue.cpp"\n'}
        table = {"agent_server/turn": ([], ["agent_server/queue"])}
        tree = planted(files, table)
        try:
            self.assertEqual(tree.table_check().returncode, 0, tree.table_check().stderr)
            out = tree.module("agent_server/turn")
            self.assertEqual(out.returncode, 0, out.stderr)
        finally:
            tree.close()
        tree = planted({}, table)
        try:
            out = tree.module("agent_server/turn")
            self.assertEqual(out.returncode, 1)
            self.assertIn("module agent_server/turn declares a known cycle with agent_server/queue that no include "
                          "needs any more", out.stderr)
        finally:
            tree.close()

    def test_a_module_declared_inside_another_is_checked_as_its_own(self):
        inner = {"desktop/host/bridge/bridge.hpp": '#pragma once\n#include "desktop/host/host.hpp"\n',
                 "desktop/host/host.hpp": "#pragma once\n"}
        uses_inner = {"desktop/main.cpp": '#include "desktop/host/bridge/bridge.hpp"\n'}
        declared = {"desktop/host/bridge": (["desktop/host"], [])}
        cases = [
            # (files, table, module checked, the message expected, or None for a pass)
            # Declared with what it includes: both modules pass, the outer one without the
            # inner one's includes and the top-level files naming the inner one.
            (inner, dict(declared, desktop=(["desktop/host", "desktop/host/bridge"], [])), "desktop/host", None),
            (inner, declared, "desktop/host/bridge", None),
            ({**inner, **uses_inner}, dict(declared, desktop=(["desktop/host", "desktop/host/bridge"], [])), "desktop",
             None),
            # The outer module's own declaration does not cover the inner one.
            ({**inner, **uses_inner}, declared, "desktop",
             "desktop/main.cpp includes desktop/host/bridge/bridge.hpp (line 1): module desktop may not depend on "
             "host/bridge"),
            # Nor may the inner one use the outer one's files without naming it.
            (inner, {"desktop/host/bridge": ([], [])}, "desktop/host/bridge",
             "desktop/host/bridge/bridge.hpp includes desktop/host/host.hpp (line 2): module host/bridge may not "
             "depend on host"),
        ]
        for files, table, module, message in cases:
            with self.subTest(module=module, message=message):
                tree = planted(files, table)
                try:
                    checked = tree.table_check()
                    self.assertEqual(checked.returncode, 0, checked.stderr)
                    out = tree.module(module)
                    if message is None:
                        self.assertEqual(out.returncode, 0, out.stderr)
                    else:
                        self.assertEqual(out.returncode, 1, out.stderr)
                        self.assertIn(message, out.stderr)
                finally:
                    tree.close()


class RealTree(unittest.TestCase):
    def test_the_project_follows_its_own_table(self):
        out = run("table", SOURCE_DIR, REAL_TABLE)
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(REAL_TABLE, encoding="utf-8") as f:
            modules = [line.split("\t", 1)[0] for line in f if line.strip()]
        self.assertIn("agent_server/turn", modules)
        for module in modules:
            out = run("module", SOURCE_DIR, REAL_TABLE, module)
            self.assertEqual(out.returncode, 0, out.stderr)

    def test_the_browser_extension_is_declared_as_a_module_of_its_own(self):
        with open(REAL_TABLE, encoding="utf-8") as f:
            table = {line.split("\t")[0]: line.rstrip("\n").split("\t")[1:] for line in f if line.strip()}
        self.assertIn("desktop/browser/extension", table)
        self.assertIn("desktop/browser/extension", table["desktop/host"][0].split())
        self.assertNotIn("desktop/browser/extension", table["desktop/browser"][0].split())

    def test_turn_does_not_depend_on_runtime(self):
        with open(REAL_TABLE, encoding="utf-8") as f:
            table = {line.split("\t")[0]: line.rstrip("\n").split("\t")[1:] for line in f if line.strip()}
        depends, cycles = table["agent_server/turn"]
        self.assertNotIn("agent_server/runtime", depends.split() + cycles.split())


if __name__ == "__main__":
    SOURCE_DIR, REAL_TABLE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)

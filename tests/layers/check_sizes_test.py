#!/usr/bin/env python3
"""The size check on small planted trees: where a function or file is counted too long,
and what it leaves alone.

Usage: check_sizes_test.py SOURCE_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = None


def function(name, lines, ts=False):
    """A function whose braces stand `lines` lines apart, the braces' lines included."""
    head = f"export function {name}() {{" if ts else f"int {name}() {{"
    body = [("  let x = 0;" if ts else "  int x = 0;")] * (lines - 3)
    return "\n".join([head, *body, "  return x;", "}", ""])


class Tree:
    def __init__(self, files):
        self.root = tempfile.mkdtemp(prefix="sizes-")
        for path, text in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        subprocess.run(["git", "init", "-q", self.root], check=True)
        subprocess.run(["git", "-C", self.root, "add", "-A"], check=True)

    def check(self):
        script = os.path.join(SOURCE_DIR, "scripts", "check-sizes")
        return subprocess.run([sys.executable, script, self.root], capture_output=True, text=True)

    def close(self):
        shutil.rmtree(self.root)


class SizesTest(unittest.TestCase):
    def faults(self, files):
        tree = Tree(files)
        try:
            done = tree.check()
        finally:
            tree.close()
        lines = done.stdout.splitlines()
        self.assertEqual(done.returncode, 1 if lines else 0, done.stdout + done.stderr)
        return lines

    def test_a_function_past_the_limit_is_named_with_its_length(self):
        cases = [
            ("agent_server/a/a.cpp", function("fits", 120), []),
            ("agent_server/a/a.cpp", function("long_one", 121), ["agent_server/a/a.cpp:1: function long_one is 121 lines"]),
            ("platform/b/b.hpp", function("long_one", 130), ["platform/b/b.hpp:1: function long_one is 130 lines"]),
            ("desktop/c.cpp", function("fits", 100), []),
            ("ui/src/views/V.tsx", function("View", 121, ts=True), ["ui/src/views/V.tsx:1: function View is 121 lines"]),
            ("ui/src/views/V.tsx", function("View", 120, ts=True), []),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path, expected=expected):
                self.assertEqual(self.faults({path: text}), expected)

    def test_blocks_lambdas_and_literals_count_with_their_function(self):
        # A lambda, a control block and braces in strings and comments neither end the
        # function early nor start one of their own.
        inner = ["  auto f = [&] {", "    if (x) {", '      s = "}}}";', "    }", "  };  // }", "  /* { */"]
        text = "\n".join(["int outer() {", *inner, *(["  x++;"] * 115), "}", ""])
        self.assertEqual(self.faults({"agent_server/a/a.cpp": text}),
                         ["agent_server/a/a.cpp:1: function outer is 123 lines"])

    def test_a_file_past_800_lines_is_named(self):
        short = "\n".join(["int x;"] * 800) + "\n"
        long = "\n".join(["int x;"] * 801) + "\n"
        self.assertEqual(self.faults({"agent_server/a/ok.cpp": short}), [])
        self.assertEqual(self.faults({"agent_server/a/big.cpp": long}), ["agent_server/a/big.cpp: 801 lines"])

    def test_tests_benches_and_other_trees_are_left_alone(self):
        long = function("long_one", 200)
        files = {
            "tests/agent_server/a/a_test.cpp": long,
            "agent_server/a/a_test.cpp": long,
            "bench/a_bench.cpp": long,
            "ui/src/views/V.test.tsx": function("View", 200, ts=True),
            "scripts/tool.cpp": long,
        }
        self.assertEqual(self.faults(files), [])

    def test_namespaces_classes_and_parameters_are_no_functions(self):
        # A long class or namespace is not a function; a destructured parameter is no body.
        members = "\n".join(f"  int m{i}() {{ return {i}; }}" for i in range(130))
        text = f"namespace n {{\nstruct S {{\n{members}\n}};\n}}  // namespace n\n"
        ts = "export function F({ a }: { a: number }) {\n" + "\n".join(["  a++;"] * 10) + "\n}\n"
        self.assertEqual(self.faults({"agent_server/a/a.hpp": text, "ui/src/F.tsx": ts}), [])


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/env python3
"""The opener check on small planted trees: which opens it finds outside the one opener and
the listed own reads, and what it leaves alone; and the real tree, which passes.

Usage: check_openers_test.py SOURCE_DIR"""

import os
import subprocess
import sys
import unittest

import planted

SOURCE_DIR = None

OPENER = "agent_server/workspace/opener.cpp"


def script():
    return os.path.join(SOURCE_DIR, "scripts", "check-openers")


def function(body):
    return "#include <fcntl.h>\n\nint f(int dir, const char* name, const char* path) {\n" + body + "\n  return 0;\n}\n"


class OpenersTest(unittest.TestCase):
    def faults(self, files):
        return planted.faults(self, script(), files, "openers-")

    def test_the_real_tree_passes(self):
        done = subprocess.run([sys.executable, script(), "--root", SOURCE_DIR], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_a_planted_read_outside_the_opener_is_found(self):
        planted = {
            "openat": "  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);",
            "openat over lines": "  int fd = ::openat(dir,\n                    name,\n                    O_RDONLY | O_CLOEXEC);",
            "open read-write": "  int fd = ::open(path, O_RDWR | O_CLOEXEC);",
            "open without a flag spelled": "  int fd = ::open(path, 0);",
            "unqualified openat": "  int fd = openat(dir, name, O_RDONLY);",
            "an input stream": "  std::ifstream in(path, std::ios::binary);",
            "a stream opened later": "  std::fstream in;\n  in.open(path);",
            "a C stream": "  FILE* f = std::fopen(path, \"r\");",
            "the file layer's reader": "  auto text = tovira::platform::fs::read_file(path);",
            "a copy": "  std::filesystem::copy_file(path, name);",
            "a library's reader": "  auto doc = poppler::document::load_from_file(path);",
        }
        for what, body in planted.items():
            with self.subTest(what):
                lines = self.faults({"agent_server/tools/x.cpp": function(body)})
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("agent_server/tools/x.cpp:"), lines)
                self.assertIn(OPENER, lines[0])

    def test_the_line_of_the_read_is_named(self):
        lines = self.faults({"agent_server/tools/x.cpp": function("  int a = 0;\n  int fd = ::openat(dir, name, O_RDONLY);")})
        self.assertEqual(lines[0].split(":")[1], "5", lines)

    def test_what_opens_no_file_for_reading_passes(self):
        bodies = [
            "  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);",
            "  int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);",
            "  int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);",
            "  int fd = ::open(path, O_TMPFILE | O_WRONLY, 0600);",
            "  auto conn = Connection::open(path, Open::ReadOnly);",
            "  auto ws = Workspace::open(path, name, std::nullopt);",
            "  part.open(name, path);",
            "  auto conn = open(database, Access::ReadOnly);",
            "  // int fd = ::openat(dir, name, O_RDONLY);",
            "  /* std::ifstream in(path); */",
        ]
        for body in bodies:
            with self.subTest(body):
                self.assertEqual(self.faults({"agent_server/tools/x.cpp": function(body)}), [])
        # A function of that name declared or defined is no open.
        declared = "#pragma once\nclass Store {\n public:\n  static Store open(const char* path, int flags);\n};\n"
        self.assertEqual(self.faults({"agent_server/tools/x.hpp": declared}), [])
        # Outside agent_server/ and in the opener itself, nothing is looked at.
        read = function("  int fd = ::openat(dir, name, O_RDONLY);")
        self.assertEqual(self.faults({"desktop/x.cpp": read, OPENER: read}), [])

    def test_an_own_read_is_named_by_its_file_and_what_it_opens(self):
        own = function("  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);").replace(
            "const char* path", "const std::string& path")
        self.assertEqual(self.faults({"agent_server/credentials/credentials.cpp": own}), [])
        # Another read in the same file is found.
        second = own.replace("  return 0;", "  int other = ::openat(dir, name, O_RDONLY);\n  return 0;")
        lines = self.faults({"agent_server/credentials/credentials.cpp": second})
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("openat of dir", lines[0])
        # A listed read that is gone is named, so that its place is not left to another.
        lines = self.faults({"agent_server/credentials/credentials.cpp": function("")})
        self.assertEqual(lines, ["agent_server/credentials/credentials.cpp: the read of path.c_str() listed for this file is not in it"])


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()

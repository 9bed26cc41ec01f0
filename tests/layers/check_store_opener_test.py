#!/usr/bin/env python3
"""The store-opener check on small planted trees: each way of opening a database around the
store opener is named, the opener's own layer, tests and other peers' connections are left
alone, and the real tree passes.

Usage: check_store_opener_test.py SOURCE_DIR"""

import os
import subprocess
import sys
import unittest

import planted

SOURCE_DIR = None

# A module that opens its store the way every one should.
THROUGH_THE_OPENER = """#include "platform/sqlite/store.hpp"
namespace tovira_app_server::notes {
namespace sqlite = tovira::platform::sqlite;
auto open(const Path& p) { return sqlite::open_store(kNotes, p, sqlite::Open::ReadOnly); }
}  // namespace tovira_app_server::notes
"""

# A header that names the SQLite connection `Connection` in its module's namespace.
ALIAS_HEADER = """#pragma once
#include "platform/sqlite/sqlite.hpp"
namespace tovira_app_server::notes {
using Connection = tovira::platform::sqlite::Connection;
}  // namespace tovira_app_server::notes
"""


def module(body, namespace="tovira_app_server::notes", include='#include "agent_server/notes/notes.hpp"'):
    return f"{include}\nnamespace {namespace} {{\n{body}\n}}  // namespace {namespace}\n"


class StoreOpenerTest(unittest.TestCase):
    def found(self, files):
        script = os.path.join(SOURCE_DIR, "scripts", "check-store-opener")
        return [line.split(";")[0] for line in planted.faults(self, script, files, "store-opener-")]

    def test_every_way_around_the_opener_is_named(self):
        cases = [
            ("SQLite's own opener", "int f(sqlite3** db) { return sqlite3_open_v2(\"a.db\", db, 0, nullptr); }",
             "SQLite's own opener"),
            ("the older SQLite opener", "int f(sqlite3** db) { return sqlite3_open(\"a.db\", db); }",
             "SQLite's own opener"),
            ("the qualified connection", "auto f() { return sqlite::Connection::open(p, sqlite::Open::ReadWrite); }",
             "a connection opened below the store opener"),
            ("an existing file", "auto f() { return tovira::platform::sqlite::Connection::open_existing(p, true); }",
             "a connection opened below the store opener"),
            ("the aliased connection", "auto f() { return Connection::open(p, sqlite::Open::ReadOnly); }",
             "a connection opened below the store opener"),
            ("the start check's parts", "auto f() { return sqlite::examine(p, limit); }",
             "a part of the store check called on its own"),
            ("the move on its own", "auto f() { return sqlite::set_aside(p, now); }",
             "a part of the store check called on its own"),
        ]
        for name, body, what in cases:
            with self.subTest(name):
                files = {"agent_server/notes/notes.hpp": ALIAS_HEADER, "agent_server/notes/notes.cpp": module(body)}
                self.assertEqual(self.found(files), [f"agent_server/notes/notes.cpp:3: {what}"])

    def test_a_desktop_or_platform_file_is_checked_as_well(self):
        body = "int f(sqlite3** db) { return sqlite3_open_v2(\"a.db\", db, 0, nullptr); }"
        files = {"desktop/host/setup.cpp": module(body, "tovira_desktop", ""),
                 "platform/fs/cache.cpp": module(body, "tovira::platform::fs", "")}
        self.assertEqual(self.found(files), ["desktop/host/setup.cpp:3: SQLite's own opener",
                                             "platform/fs/cache.cpp:3: SQLite's own opener"])

    def test_the_opener_and_what_only_looks_like_it_are_left_alone(self):
        peer = module("auto f() { return Connection::open(rt, server); }", "tovira_app_server::mcp")
        files = {
            "agent_server/notes/notes.hpp": ALIAS_HEADER,
            "agent_server/notes/store.cpp": THROUGH_THE_OPENER,
            # Another peer's connection, in a namespace where `Connection` is not SQLite's, though
            # its file includes a header that aliases it for another module.
            "agent_server/mcp/config.cpp": peer,
            # The opener's own layer, the tests and the benches open files directly.
            "platform/sqlite/store.cpp": "int f() { return sqlite3_open_v2(p, &db, 0, nullptr); }\n",
            "tests/agent_server/notes/notes_test.cpp": "auto c = sqlite::Connection::open(p, mode);\n",
            "bench/notes_bench.cpp": "auto c = sqlite::Connection::open(p, mode);\n",
            # Words in comments and texts.
            "agent_server/notes/texts.hpp": '// not sqlite3_open( but the opener\nconst char* k = "sqlite::examine(";\n',
        }
        self.assertEqual(self.found(files), [])

    def test_the_real_tree_opens_every_store_through_the_opener(self):
        script = os.path.join(SOURCE_DIR, "scripts", "check-store-opener")
        done = subprocess.run([sys.executable, script, "--root", SOURCE_DIR], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()

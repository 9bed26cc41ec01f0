#!/usr/bin/env python3
"""The stamp check on small planted trees (a blob write, triggers switched off, a stamp set or
a trigger dropped by hand, and what the check leaves alone), and on the real tree.

Usage: check_history_stamps_test.py SOURCE_DIR"""

import os
import subprocess
import sys
import unittest

import planted

SOURCE_DIR = None


def script():
    return os.path.join(SOURCE_DIR, "scripts", "check-history-stamps")


# Where the stamps are made and read, and writers that go through SQL statements.
HOME = {
    "agent_server/turn_store/stamps.cpp": (
        "constexpr const char* kStampSchema = \"CREATE TABLE IF NOT EXISTS history_stamps (...);\"\n"
        "  \"CREATE TRIGGER IF NOT EXISTS history_stamp_update AFTER UPDATE OF id, messages ON sessions\";\n"),
    "agent_server/turn/finish.cpp": (
        "// Never through sqlite3_blob_write: the triggers would not see it.\n"
        "TRY(check(conn.execute(\"UPDATE sessions SET messages=?,updated_at=? WHERE id=?\", a, now, id)));\n"
        "auto stamp = history_stamp(conn, session_id);\n"),
    "platform/sqlite/sqlite.cpp": "auto note = \"SQLITE_DBCONFIG_ENABLE_TRIGGER is never used\";\n",
}


class HistoryStampsTest(unittest.TestCase):
    def faults(self, extra):
        return planted.faults(self, script(), {**HOME, **extra}, "history-stamps-")

    def test_the_stamps_home_and_writers_through_statements_pass(self):
        self.assertEqual(self.faults({}), [])

    def test_each_way_around_the_stamp_is_named(self):
        cases = [
            ("agent_server/turn/prepare.cpp",
             "int rc = sqlite3_blob_open(db, \"main\", \"sessions\", \"messages\", row, 1, &blob);\n",
             "agent_server/turn/prepare.cpp:1: blob: sqlite3_blob_open writes without firing the stamp triggers"),
            ("platform/sqlite/blob.cpp",
             "int x = 0;\nsqlite3_blob_write(blob, bytes, n, offset);\n",
             "platform/sqlite/blob.cpp:2: blob: sqlite3_blob_write writes without firing the stamp triggers"),
            ("desktop/backup.cpp",
             "sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);\n",
             "desktop/backup.cpp:1: triggers: SQLITE_DBCONFIG_ENABLE_TRIGGER can switch the stamp triggers off"),
            ("agent_server/session_store/store.cpp",
             "conn.execute(\"UPDATE history_stamps SET stamp=? WHERE session_id=?\", s, id);\n",
             "agent_server/session_store/store.cpp:1: stamps: history_stamps named outside turn_store/stamps"),
            ("agent_server/context/archive.cpp",
             "conn.exec(\"DROP TRIGGER history_stamp_update\");\n",
             "agent_server/context/archive.cpp:1: stamps: history_stamp_update named outside turn_store/stamps"),
        ]
        for path, text, fault in cases:
            with self.subTest(path=path):
                self.assertEqual(self.faults({path: text}), [fault])

    def test_the_real_tree_passes(self):
        done = subprocess.run([sys.executable, script(), "--root", SOURCE_DIR], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/env python3
"""The channel intake check on small planted trees: a long poll read around the bounded
poll reader, a queue of admitted messages outside the waiting room and a pending row written
around the room's admission are found; the real layout and comments are left alone; and the
project's own tree passes.

Usage: check_channel_intake_test.py SOURCE_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = None


class Tree:
    def __init__(self, files):
        self.root = tempfile.mkdtemp(prefix="intake-")
        for path, text in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)

    def check(self):
        script = os.path.join(SOURCE_DIR, "scripts", "check-channel-intake")
        return subprocess.run([sys.executable, script, "--root", self.root], capture_output=True, text=True)

    def close(self):
        shutil.rmtree(self.root)


def faults(files):
    tree = Tree(files)
    try:
        done = tree.check()
    finally:
        tree.close()
    return done.returncode, done.stdout.splitlines()


class IntakeTest(unittest.TestCase):
    def test_planted_bypasses_are_found(self):
        cases = [
            ("agent_server/channels/telegram/api.cpp",
             'auto r = http::send_async(client, request("getUpdates", params));\n', "poll:"),
            ("agent_server/channels/wechat/transport/relay.cpp",
             'constexpr std::string_view kGetUpdates = "getupdates";\nauto r = fetch_capped(c, req, cap);\n', "poll:"),
            ("agent_server/channels/wecom/transport.cpp", "stream_inbox::Inbox<delivery::Pending> inbox_;\n", "room:"),
            ("agent_server/channels/feishu/transport.cpp", "std::deque<int> q; Inbox <Pending> mine;\n", "room:"),
            ("agent_server/channels/telegram/poller.cpp",
             'conn.execute("INSERT OR IGNORE INTO kesh_channel_pending(connection_id) VALUES (?1)", id);\n', "room:"),
        ]
        for path, text, rule in cases:
            with self.subTest(path=path, rule=rule):
                code, lines = faults({path: text})
                self.assertEqual(code, 1, lines)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(path + ":"), lines)
                self.assertIn(rule, lines[0])

    def test_the_intake_itself_and_comments_pass(self):
        files = {
            "agent_server/channels/telegram/api.cpp":
                'auto p = poll::fetch(*client_, request("getUpdates", params), shape, limits, cancel);\n',
            "agent_server/channels/poll/reader.cpp": '// reads "getupdates" and "getUpdates" answers\n',
            "agent_server/channels/stream_inbox/stream_inbox.hpp": "template <typename T>\nclass Inbox {};\n",
            "agent_server/channels/delivery/waiting_room.hpp": "stream_inbox::Inbox<Pending> inbox_;\n",
            "agent_server/channels/delivery/pending.cpp":
                'conn.execute("INSERT INTO kesh_channel_pending(connection_id) VALUES (?1)", id);\n',
            "agent_server/channels/schema.cpp": "INSERT OR IGNORE INTO kesh_channel_pending(a) SELECT a FROM old;\n",
            "agent_server/channels/wechat/transport/poller.cpp":
                '// the relay\'s "getupdates" reply, an Inbox<T> of old, INSERT INTO kesh_channel_pending\n'
                'conn.execute("DELETE FROM kesh_channel_pending WHERE id=?1", id);\n',
            "agent_server/other/x.cpp": 'request("getUpdates"); Inbox<int> i;\n',
        }
        code, lines = faults(files)
        self.assertEqual((code, lines), (0, []))

    def test_the_project_passes(self):
        script = os.path.join(SOURCE_DIR, "scripts", "check-channel-intake")
        done = subprocess.run([sys.executable, script, "--root", SOURCE_DIR], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout), (0, ""))


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/env python3
"""The write-gate check on small planted trees (a writer that goes around the gate, one that
decides for itself, and what the check leaves alone), and on the real tree.

Usage: check_write_gate_test.py SOURCE_DIR"""

import os
import subprocess
import sys
import unittest

import planted

SOURCE_DIR = None


def script():
    return os.path.join(SOURCE_DIR, "scripts", "check-write-gate")


# The gate and the writers' own modules, as the real tree has them.
HOMES = {
    "agent_server/turn/write_gate.cpp": (
        "Result<std::string> ClearedWrite::save_output(std::string_view b) {\n"
        "  if (runs_code_later(*target_)) return {};\n"
        "  return agent_tools::write::save_binary_output(*ws, path_, b, {});\n}\n"),
    "agent_server/workspace/write.cpp": "Result<void> replace(...) { return replace_bytes(w, p, e, c, m, s); }\n",
    "agent_server/workspace/places.cpp": "std::optional<LaterPlace> runs_code_later(const Path& t) { return {}; }\n",
    "agent_server/approval/writes.cpp": "bool write_allowed(Policy p) { return write_need(p) == Run; }\n",
    "agent_server/changes/list_undo.cpp": "namespace wr = agent_tools::write;\nauto r = wr::replace_bytes(*ws, p);\n",
    "agent_server/memory/memory.cpp": "auto r = agent_tools::write::replace(*w, kFile, e, t, 0600, s);\n",
    "agent_server/turn/mail_adapter.cpp": (
        "// Saved through the gate, never save_binary_output( directly.\n"
        "auto text = \"runs_code_later(\";\n"
        "return gate.commit<std::string>(t, [&](ClearedWrite& c) { return c.save_output(bytes); });\n"),
}


class WriteGateTest(unittest.TestCase):
    def faults(self, extra):
        return planted.faults(self, script(), {**HOMES, **extra}, "write-gate-")

    def each_named(self, cases):
        """Each planted (path, text) is named with its one fault."""
        for path, text, fault in cases:
            with self.subTest(path=path):
                self.assertEqual(self.faults({path: text}), [fault])

    def test_the_gate_and_the_writers_own_modules_pass(self):
        self.assertEqual(self.faults({}), [])

    def test_a_writer_that_goes_around_the_gate_is_named(self):
        cases = [
            ("agent_server/turn/media_adapter.cpp",
             "auto p = agent_tools::write::save_generated_media(*ws, \"image\", ext, bytes, stop);\n",
             "agent_server/turn/media_adapter.cpp:1: write: save_generated_media( outside the write gate"),
            ("agent_server/turn/write_adapter.cpp",
             "auto done = changes::write(home, origin, *ws, std::move(plan), false);\n",
             "agent_server/turn/write_adapter.cpp:1: write: changes::write( outside the write gate"),
            ("agent_server/turn/context_adapters.cpp",
             "int x = 0;\nout = access->remember(where, fact, date, stop);\n",
             "agent_server/turn/context_adapters.cpp:2: write: ->remember( outside the write gate"),
            ("agent_server/skills/save.cpp",
             "namespace w = tovira_app_server::agent_tools::write;\nauto r = w::replace(ws, p, e, c, 0644, s);\n",
             "agent_server/skills/save.cpp:2: write: w::replace( outside the write gate"),
            ("agent_server/plugins/x.cpp",
             "using namespace agent_tools::write;\n",
             "agent_server/plugins/x.cpp:1: write: the writers' namespace opened outside the write gate"),
        ]
        self.each_named(cases)

    def test_a_writer_that_decides_for_itself_is_named(self):
        cases = [
            ("agent_server/turn/code_media.cpp",
             "bool s = agent_tools::runs_code_later_in(*ws, \"generated/media\").has_value();\n",
             "agent_server/turn/code_media.cpp:1: decide: runs_code_later_in outside the write gate"),
            ("agent_server/turn/mail_adapter.cpp",
             "auto need = approval::write_need(policy, WriteKind::MailAttachment, false);\n",
             "agent_server/turn/mail_adapter.cpp:1: decide: write_need outside the write gate"),
            ("agent_server/turn/media_adapter.cpp",
             "/* a note */ if (!approval::write_allowed(now, kind, s, asked)) return;\n",
             "agent_server/turn/media_adapter.cpp:1: decide: write_allowed outside the write gate"),
        ]
        self.each_named(cases)

    def test_the_real_tree_passes(self):
        done = subprocess.run([sys.executable, script(), "--root", SOURCE_DIR], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()

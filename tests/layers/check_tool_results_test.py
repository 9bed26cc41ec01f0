#!/usr/bin/env python3
"""The tool-result check on small planted trees: a result set around run_tool is named, the
places allowed to set it and a mention in a comment are left alone; and the project passes.

Usage: check_tool_results_test.py SOURCE_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = None


class ToolResultsTest(unittest.TestCase):
    def faults(self, files):
        root = tempfile.mkdtemp(prefix="tool-results-")
        try:
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            script = os.path.join(SOURCE_DIR, "scripts", "check-tool-results")
            done = subprocess.run([sys.executable, script, "--root", root], capture_output=True, text=True)
        finally:
            shutil.rmtree(root)
        lines = done.stdout.splitlines()
        self.assertEqual(done.returncode, 1 if lines else 0, done.stdout + done.stderr)
        return lines

    def test_a_result_set_around_run_tool_is_named(self):
        planted = {
            "agent_server/mcp/shortcut.cpp": 'void f(Json& item) {\n  item["toolResult"] = "错误：x";\n}\n',
            "agent_server/turn/other.hpp": 'inline Json g() { return Json{{"toolResultKey", "x"}}; }\n',
            "desktop/host/items.cpp": 'void h(Json& i) { i.erase("toolResultArgs"); }\n',
        }
        self.assertEqual(sorted(self.faults(planted)), [
            "agent_server/mcp/shortcut.cpp:2: a tool item's result is set outside run_tool, which gives it its key",
            "agent_server/turn/other.hpp:1: a tool item's result is set outside run_tool, which gives it its key",
            "desktop/host/items.cpp:1: a tool item's result is set outside run_tool, which gives it its key",
        ])

    def test_the_places_that_may_set_it_and_comments_are_left_alone(self):
        files = {
            "agent_server/turn/tool_call.cpp": 'void r(Json& item) { item["toolResult"] = t; }\n',
            "agent_server/history/render.cpp": 'void s(Json& o) { o["toolResultKey"] = k; }\n',
            "agent_server/turn/loop.cpp": '// the item\'s "toolResult" comes from run_tool\nint x;\n',
            "tests/agent_server/turn/a_test.cpp": 'EXPECT_EQ(item["toolResult"], "x");\n',
            "ui/src/views/Transcript.tsx": "const r = item.toolResult;\n",
        }
        self.assertEqual(self.faults(files), [])

    def test_the_project_passes(self):
        script = os.path.join(SOURCE_DIR, "scripts", "check-tool-results")
        done = subprocess.run([sys.executable, script, "--root", SOURCE_DIR], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout), (0, ""))


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()

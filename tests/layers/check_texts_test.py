#!/usr/bin/env python3
"""The server-texts check on small planted trees: a Chinese text put straight into product code,
one that no English explains, a mark of an unknown kind and a text in a header that is no
constant are named; texts in their headers with English, marked unshown or with an English
variant beside them, the listed exceptions, comments and tests are left alone; and the project
passes.

Usage: check_texts_test.py SOURCE_DIR"""

import os
import subprocess
import sys
import unittest

import planted

SOURCE_DIR = None

TABLE = 'export const ENGLISH: Record<string, string> = {\n  "无法读取文件": "Cannot read the file",\n' \
        '  "已写入 {}": "Wrote {}",\n};\n'


class TextsTest(unittest.TestCase):
    def faults(self, files):
        script = os.path.join(SOURCE_DIR, "scripts", "check-texts")
        lines = planted.faults(self, script, {"ui/src/texts/serverFiles.ts": TABLE, **files}, "texts-")
        return [line.split(": ", 1)[0] for line in lines]

    def test_a_chinese_text_outside_its_header_is_named(self):
        planted = {
            # A failure written where it is used, in a source and in a header that is no texts header.
            "agent_server/files/read.cpp": 'auto f() { return fail("无法读取文件"); }\n',
            "agent_server/files/limits.hpp": 'inline constexpr const char* kTooLarge = "文件过大";\n',
            # A raw literal, a full-width mark alone, and the desktop's tree.
            "desktop/host/tray.cpp": 'const char* a = R"(打开)";\nstd::string j = x + "、" + y;\n',
            # A listed exception's file: the listed words pass, others do not.
            "agent_server/mail/imap.cpp": 'std::array n{"sent", "已发送"};\nconst char* m = "已删除";\n',
            "platform/text/text.cpp": 'const char* k = "上下文";\n',
        }
        self.assertEqual(sorted(self.faults(planted)), [
            "agent_server/files/limits.hpp:1",
            "agent_server/files/read.cpp:1",
            "agent_server/mail/imap.cpp:2",
            "desktop/host/tray.cpp:1",
            "desktop/host/tray.cpp:2",
            "platform/text/text.cpp:1",
        ])

    def test_a_header_text_without_english_or_mark_is_named(self):
        header = "\n".join([
            "namespace m::texts {",
            'inline constexpr const char* kRead = "无法读取文件";',                 # 2: has English
            'inline constexpr const char* kWrote = "已写入 {}";',                   # 3: a template with English
            'inline constexpr const char* kLost = "文件丢失";',                     # 4: no English
            "// unshown(model): the note the model reads after a result.",
            'inline constexpr const char* kNote = "请重试";',                       # 6: marked
            'inline constexpr const char* kNoteToo = "请换个说法";',                # 7: same mark
            "",
            'inline constexpr const char* kAfterBlank = "说明";',                   # 9: the mark ended
            "// unshown(model): a second mark.",
            'inline constexpr const char* kMarked = "标记";',                       # 11
            "// Another comment after code ends the mark.",
            'inline constexpr const char* kAfterComment = "另一个";',               # 13
            "// unshown(page): no such kind.",                                      # 14
            'inline constexpr const char* kWrongKind = "种类";',                    # 15
            'inline constexpr const char* kOpenZh = "打开";',                       # 16: English beside it
            'inline constexpr const char* kOpen = "Open";',
            'inline constexpr const char* kQuitZh = "退出";',                       # 18: its sibling is Chinese
            'inline constexpr const char* kQuit = "退出程序";',                     # 19
            'inline constexpr const char* kEnglish = "Cannot read";',
            'inline constexpr std::array<std::string_view, 1> kList = {"列表"};',   # 21: no constant
            "// A comment may say \"文件\" freely.",
            'inline constexpr const char* kJoined = "无法读取"',                    # 23: joined literals
            '                                       "文件";',
            "}",
        ]) + "\n"
        found = self.faults({"agent_server/m/texts.hpp": header, "desktop/d/extra_texts.hpp": header,
                             "tests/agent_server/m/m_test.cpp": 'EXPECT_EQ(t, "文件丢失");\n'})
        for where in ("agent_server/m/texts.hpp", "desktop/d/extra_texts.hpp"):
            self.assertEqual(sorted((f for f in found if f.startswith(where)), key=lambda f: int(f.split(":")[1])),
                             [f"{where}:{n}" for n in (4, 9, 13, 14, 15, 18, 19, 21)])

    def test_the_project_passes(self):
        script = os.path.join(SOURCE_DIR, "scripts", "check-texts")
        done = subprocess.run([sys.executable, script, "--root", SOURCE_DIR], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout), (0, ""))


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/env python3
"""The stream-read check on small planted trees, and on the real tree.

Usage: check_stream_reads_test.py SOURCE_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = None


def check(root):
    script = os.path.join(SOURCE_DIR, "scripts", "check-stream-reads")
    return subprocess.run([sys.executable, script, "--root", root], capture_output=True, text=True)


def loop(read, counted=True):
    """A function reading a stream piece by piece, counting through an intake or not."""
    count = "    if (counted.take(n) != intake::Verdict::more) break;\n" if counted else ""
    declare = "  intake::Intake counted;\n" if counted else ""
    return ("#include <string>\n\nvoid pump(Pipe* pipe, int fd, char* buf) {\n" + declare + "  for (;;) {\n"
            f"    std::size_t n = {read};\n    if (n == 0) break;\n" + count + "  }\n}\n")


class StreamReads(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="stream-reads-")

    def tearDown(self):
        shutil.rmtree(self.root)

    def findings(self, files):
        for path, text in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        out = check(self.root)
        lines = [line.split(": ", 2)[:2] for line in out.stdout.splitlines()]
        self.assertEqual(out.returncode, 1 if lines else 0, out.stdout + out.stderr)
        return [f"{where}: {kind}" for where, kind in lines]

    def test_every_kind_of_read_goes_through_an_intake(self):
        reads = [
            "co_await pipe->read_some(buf, 4096)",
            "co_await socket.async_read_some(asio::buffer(buf, 4096), use_awaitable)",
            "co_await ws.async_read(buffer, use_awaitable)",
            "::recv(fd, buf, 4096, 0)",
            "SSL_read(ssl, buf, 4096)",
            "::read(STDIN_FILENO, buf, 4096)",
        ]
        for read in reads:
            with self.subTest(read=read, counted=False):
                self.assertEqual(self.findings({"agent_server/a/bypass.cpp": loop(read, False)}),
                                 ["agent_server/a/bypass.cpp:5: read"])
                os.remove(os.path.join(self.root, "agent_server/a/bypass.cpp"))
            with self.subTest(read=read, counted=True):
                self.assertEqual(self.findings({"agent_server/a/counted.cpp": loop(read, True)}), [])
                os.remove(os.path.join(self.root, "agent_server/a/counted.cpp"))

    def test_an_intake_named_only_in_a_comment_or_a_string_counts_nothing(self):
        text = loop("co_await pipe->read_some(buf, 4096)", False).replace(
            "for (;;) {", 'for (;;) {  // counted by the intake\n    log("intake");', 1)
        self.assertEqual(self.findings({"desktop/a/a.cpp": text}), ["desktop/a/a.cpp:6: read"])

    def test_a_reader_in_a_class_or_behind_a_lambda_is_its_functions(self):
        member = ("struct Impl {\n  void read_one() {\n    s.async_read(buffer, [this](error_code ec, std::size_t n) {\n"
                  "      if (!ec) deliver(n);\n    });\n  }\n};\n")
        counted = member.replace("if (!ec) deliver(n);", "if (!ec && intake.take(n) == more) deliver(n);")
        self.assertEqual(self.findings({"agent_server/a/member.cpp": member}), ["agent_server/a/member.cpp:3: read"])
        self.assertEqual(self.findings({"agent_server/a/member.cpp": counted}), [])

    def test_files_and_the_single_read_are_no_stream_loops(self):
        files = {
            # A descriptor the function opened itself is a file.
            "agent_server/a/own.cpp": loop("::read(fd, buf, 4096)", False).replace(
                "  for (;;) {", "  fd = ::open(path, O_RDONLY);\n  for (;;) {", 1),
            # The one opener of a file's bytes opens regular files alone.
            "agent_server/a/opened.cpp": loop("::read(fd, buf, 4096)", False).replace(
                "  for (;;) {", "  auto opened = open_for_reading(dir, name, list);\n  for (;;) {", 1),
            # A source that checks its descriptors to be regular files reads files.
            "agent_server/a/regular.cpp": loop("::read(fd, buf, 4096)", False) +
            "bool plain(const struct stat& st) { return S_ISREG(st.st_mode); }\n",
            # The primitive itself: its callers are the loops.
            "platform/p/pipe.cpp": "Task<std::size_t> Pipe::read_some(char* d, std::size_t n) {\n"
                                   "  auto [ec, got] = co_await stream.async_read_some(buffer(d, n), as_values);\n"
                                   "  co_return got;\n}\n",
            # The intake itself.
            "platform/intake/intake.cpp": loop("co_await pipe->read_some(buf, 4096)", False),
        }
        self.assertEqual(self.findings(files), [])
        self.assertEqual(self.findings({"agent_server/a/caller.cpp": loop("co_await p.read_some(buf, 1)", False)}),
                         ["agent_server/a/caller.cpp:5: read"])

    def test_every_http_body_and_every_handed_over_body_counts(self):
        writer = ("std::size_t on_body(char* b, std::size_t s, std::size_t c, void* u) {\n  return s * c;\n}\n"
                  "void setup(CURL* e) { curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body); }\n")
        counted = writer.replace("  return s * c;", "  if (t.intake.take(s * c) != more) return 0;\n  return s * c;")
        self.assertEqual(self.findings({"platform/h/transfer.cpp": writer}), ["platform/h/transfer.cpp:4: body"])
        self.assertEqual(self.findings({"platform/h/transfer.cpp": counted}), [])
        handover = ("void launch(Handlers& handlers, Pipe& pipe) {\n  handlers.on_chunk = [&](auto c) { return pipe.put(c); };\n"
                    "  handlers.full = [&] { return pipe.queued > kMax; };\n}\n")
        self.assertEqual(self.findings({"agent_server/m/exchange.cpp": handover}),
                         ["agent_server/m/exchange.cpp:3: handover"])
        reader = "Task<void> drain(Pipe& pipe) {\n  intake::Intake counted;\n  co_await counted.let_in();\n}\n"
        self.assertEqual(self.findings({"agent_server/m/exchange.cpp": handover + reader}), [])

    def test_the_real_tree_passes(self):
        out = check(SOURCE_DIR)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()

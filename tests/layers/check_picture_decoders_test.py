#!/usr/bin/env python3
"""The picture decoder check on small planted trees: a picture decoded outside the codecs
file, or the codecs reached around their one door, is found; encoders, the door itself,
mentions in comments and texts, tests and the project's own tree are left alone.

Usage: check_picture_decoders_test.py SOURCE_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = None
CODECS = "agent_server/agent_tools/view_image.cpp"
DOOR = "agent_server/agent_tools/preview_child.cpp"


def source(*lines):
    return "\n".join(["#include <cstdint>", "void f() {", *[f"  {line}" for line in lines], "}", ""])


class PictureDecodersTest(unittest.TestCase):
    def check(self, files, root=None):
        tree = tempfile.mkdtemp(prefix="pictures-")
        try:
            for path, text in files.items():
                full = os.path.join(tree, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            script = os.path.join(SOURCE_DIR, "scripts", "check-picture-decoders")
            done = subprocess.run([sys.executable, script, "--root", root or tree], capture_output=True, text=True)
        finally:
            shutil.rmtree(tree)
        lines = done.stdout.splitlines()
        self.assertEqual(done.returncode, 1 if lines else 0, done.stdout + done.stderr)
        return lines

    def test_a_picture_decoded_outside_the_codecs_file_is_found(self):
        cases = [
            ("agent_server/channels/media/quick.cpp", "DGifSlurp(g);", "giflib"),
            ("agent_server/turn/thumb.cpp", "DGifGetRecordType(g, &type);", "giflib"),
            ("desktop/computer/look.cpp", "jpeg_read_header(&cinfo, TRUE);", "libjpeg"),
            ("agent_server/a/b.cpp", "jpeg_create_decompress(&cinfo);", "libjpeg"),
            ("agent_server/a/b.cpp", "tjDecompress2(h, data, size, out, w, 0, hh, TJPF_RGB, 0);", "TurboJPEG"),
            ("platform/fs/peek.cpp", "png_image_begin_read_from_memory(&img, data, size);", "libpng"),
            ("agent_server/a/b.cpp", "png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);",
             "libpng"),
            ("desktop/computer/capture.cpp", "spng_decode_image(ctx, out, size, SPNG_FMT_RGB8, 0);", "libspng"),
            ("agent_server/a/b.cpp", "WebPDecodeRGBA(data, size, &w, &h);", "libwebp"),
            ("agent_server/a/b.hpp", "WebPGetFeatures(data, size, &features);", "libwebp"),
            ("desktop/shell/icon.cpp", "gdk_pixbuf_new_from_file(path, &error);", "GdkPixbuf"),
            ("desktop/shell/icon.cpp", "cairo_image_surface_create_from_png(path);", "cairo"),
            ("agent_server/a/b.cpp", "stbi_load_from_memory(data, size, &w, &h, &n, 3);", "stb_image"),
        ]
        for path, call, library in cases:
            with self.subTest(call=call):
                self.assertEqual(self.check({path: source(call)}),
                                 [f"{path}:3: decoders: {library} decodes a picture outside {CODECS}"])

    def test_the_codecs_are_reached_only_through_their_door(self):
        cases = [
            ("agent_server/turn/computer_adapter.cpp", "auto made = part->decode_picture(png);", "decode_picture"),
            ("agent_server/channels/media/preview.cpp", "auto f = table.decode_picture;", "decode_picture"),
            ("agent_server/channels/media/preview.cpp",
             "auto made = agent_tools::view_image::decode_preview(bytes);", "decode_preview"),
        ]
        for path, line, name in cases:
            with self.subTest(line=line):
                self.assertEqual(self.check({path: source(line)}),
                                 [f"{path}:3: door: {name} is reached outside {DOOR}"])

    def test_encoders_the_door_mentions_and_tests_are_left_alone(self):
        files = {
            CODECS: source("DGifGetRecordType(g, &type);", "jpeg_read_header(&c, TRUE);", "WebPGetFeatures(d, n, &f);",
                           "png_image_begin_read_from_memory(&img, d, n);", "decode_preview(bytes);"),
            DOOR: source("auto made = part.decode_picture(bytes);"),
            "desktop/pictures_part.cpp": source(".decode_picture = &view_image::decode_preview,"),
            "agent_server/channels/wechat/qr_image.cpp": source(
                "png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, 0, 0, 0);", "png_write_row(p, row);",
                "png_image_write_to_memory(&img, out, &size, 0, px, 0, 0);"),
            "desktop/computer/capture.cpp": source("spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);",
                                                   "spng_encode_image(ctx, px, size, SPNG_FMT_PNG, 0);"),
            "agent_server/a/encode.cpp": source("jpeg_create_compress(&c);", "jpeg_write_scanlines(&c, &r, 1);",
                                                "WebPEncodeRGB(px, w, h, s, 80, &out);"),
            "agent_server/a/said.cpp": source("// DGifSlurp(g) would decode every frame; decode_picture too",
                                              'log("jpeg_read_header(cinfo) failed in decode_preview(bytes)");',
                                              "/* WebPDecodeRGBA(d, n, &w, &h) */"),
            "tests/agent_server/a/a_test.cpp": source("DGifSlurp(g);", "part->decode_picture(x);"),
            "bench/a_bench.cpp": source("jpeg_read_header(&c, TRUE);"),
        }
        self.assertEqual(self.check(files), [])

    def test_the_project_follows_its_own_rule(self):
        self.assertEqual(self.check({}, root=SOURCE_DIR), [])


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()

// view_image: previews of a large PNG, an Exif-rotated JPEG, oversized and foreign images.
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/agent_tools/view_image.hpp"
#include "platform/base64/base64.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace at = tovira_app_server::agent_tools;
namespace vi = tovira_app_server::agent_tools::view_image;
namespace ptext = tovira::platform::text;

const tovira::platform::async::CancellationToken stop;

std::string png(uint32_t w, uint32_t h, int format, uint8_t fill = 90) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = format;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img), fill);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::string jpeg(uint32_t w, uint32_t h, int orientation) {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  const unsigned char exif[] = {'E', 'x',  'i',  'f',  0,
                                0,   'I',  'I',  0x2A, 0,
                                8,   0,    0,    0,    1,
                                0,   0x12, 0x01, 3,    0,
                                1,   0,    0,    0,    static_cast<unsigned char>(orientation),
                                0,   0,    0,    0,    0,
                                0,   0};
  jpeg_write_marker(&c, JPEG_APP0 + 1, exif, sizeof exif);
  std::vector<uint8_t> row(w * 3, 128);
  while (c.next_scanline < h) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  free(mem);
  return out;
}

// Width and height of a JPEG.
std::pair<uint32_t, uint32_t> jpeg_size(const std::string& bytes) {
  jpeg_decompress_struct d;
  jpeg_error_mgr e;
  d.err = jpeg_std_error(&e);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d, TRUE);
  auto out = std::make_pair(d.image_width, d.image_height);
  jpeg_destroy_decompress(&d);
  return out;
}

TEST(ViewImage, LargePngIsScaledToTheLongestSide) {
  auto made = vi::preview(png(4000, 3000, PNG_FORMAT_RGB), stop);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->second, "PNG，原图 4000×3000，预览 1568×1176");
  EXPECT_EQ(jpeg_size(made->first), std::make_pair(1568u, 1176u));
}

TEST(ViewImage, ExifQuarterTurnSwapsTheSides) {
  auto made = vi::preview(jpeg(4000, 3000, 6), stop);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->second, "JPEG，原图 4000×3000，预览 1176×1568");
  EXPECT_EQ(jpeg_size(made->first), std::make_pair(1176u, 1568u));
}

TEST(ViewImage, EdgesOfScalingAndRefusals) {
  EXPECT_EQ(vi::preview(png(1568, 100, PNG_FORMAT_GRAY), stop)->second, "PNG，原图 1568×100，预览 1568×100");
  EXPECT_EQ(vi::preview(png(1569, 100, PNG_FORMAT_GRAY), stop)->second, "PNG，原图 1569×100，预览 1568×100");
  EXPECT_EQ(vi::preview(png(4899, 4899, PNG_FORMAT_GRAY), stop).error(), "图片像素尺寸超过看图工具上限");
  EXPECT_TRUE(vi::preview(png(4898, 4898, PNG_FORMAT_GRAY), stop));
  EXPECT_EQ(vi::preview(png(8193, 2, PNG_FORMAT_GRAY), stop).error(), "图片像素尺寸超过看图工具上限");
  EXPECT_EQ(vi::preview("BM\x36\x00\x00\x00", stop).error(), "图片格式需为 PNG、JPEG、GIF 或 WebP");
  EXPECT_EQ(vi::preview("hello", stop).error(), "图片格式需为 PNG、JPEG、GIF 或 WebP");
  EXPECT_EQ(vi::preview(std::string("\x89PNG\r\n\x1a\n", 8) + "garbage", stop)
                .error()
                .message.rfind("无法打开 PNG 图片：", 0),
            0u);
}

// Each decoder's refusal of a file cut short or damaged is said in our words, never the
// decoder's English.
TEST(ViewImage, AnImageThatCannotBeOpenedSaysWhatIsWrongWithIt) {
  namespace texts = tovira_app_server::agent_tools::texts;
  auto said = [](const char* format, const char* why) { return ptext::fill(texts::kImageCannotOpen, {format, why}); };
  std::string p = png(64, 64, PNG_FORMAT_RGB);
  std::string j = jpeg(64, 64, 1);
  std::string bad_png = p;
  bad_png[16] = static_cast<char>(~bad_png[16]);  // the header chunk's width, under its CRC
  std::string bad_jpeg = j;
  bad_jpeg[bad_jpeg.find("\xFF\xC0") + 4] = 3;  // the frame's sample precision
  const std::string gif("GIF89a\x01\x00\x01\x00", 10);
  const std::string webp = std::string("RIFF\x30\x00\x00\x00WEBPVP8 ", 16);
  // A VP8 frame whose start code is not 9D 01 2A.
  const std::string bad_webp = std::string("RIFF\x16\x00\x00\x00WEBPVP8 \x0a\x00\x00\x00", 20) + std::string(10, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"PNG cut short", p.substr(0, 20), said("PNG", texts::kImageIncomplete)},
      {"PNG damaged", bad_png, said("PNG", texts::kImageDamaged)},
      {"JPEG cut short", j.substr(0, 30), said("JPEG", texts::kImageIncomplete)},
      {"JPEG damaged", bad_jpeg, said("JPEG", texts::kImageDamaged)},
      {"GIF cut short", gif, said("GIF", texts::kImageIncomplete)},
      {"WebP cut short", webp, said("WebP", texts::kImageIncomplete)},
      {"WebP damaged", bad_webp, said("WebP", texts::kImageDamaged)},
  };
  for (const auto& c : cases) {
    auto made = vi::preview(c.bytes, stop);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().message, c.error) << c.what;
  }
}

TEST(ViewImage, TransparencyIsLaidOnWhite) {
  auto made = vi::preview(png(8, 8, PNG_FORMAT_RGBA, 0), stop);  // black, fully transparent
  ASSERT_TRUE(made);
  jpeg_decompress_struct d;
  jpeg_error_mgr e;
  d.err = jpeg_std_error(&e);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(made->first.data()), made->first.size());
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  std::vector<uint8_t> row(d.output_width * d.output_components);
  JSAMPROW r = row.data();
  jpeg_read_scanlines(&d, &r, 1);
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
  EXPECT_GE(row[0], 250);
}

TEST(ViewImage, ThroughTheToolsWithWorkspacePaths) {
  auto dir = tovira::platform::fs::TempDir::create("img").value();
  fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "images");
  std::ofstream(root / "images" / "photo.jpg", std::ios::binary) << png(20, 10, PNG_FORMAT_RGB);
  std::ofstream(root / "big.png", std::ios::binary) << std::string(12582913, 'x');
  fs::create_symlink("/etc/passwd", root / "link.png");
  at::Tools tools;
  tools.workspace =
      std::make_shared<at::Workspace>(at::Workspace::open(root.string(), "/nonexistent", std::nullopt).value());
  auto viewed = tools.view_image(R"({"path":"images/photo.jpg"})", stop);
  ASSERT_TRUE(viewed) << viewed.error();
  EXPECT_EQ(viewed->name, "images/photo.jpg");
  EXPECT_EQ(viewed->note, "PNG，原图 20×10，预览 20×10");
  EXPECT_TRUE(tovira::platform::base64::decode(viewed->data));
  EXPECT_EQ(tools.view_image(R"({"path":"big.png"})", stop).error(), "图片文件超过 12 MiB");
  EXPECT_EQ(tools.view_image(R"({"path":"link.png"})", stop).error(), "这不是一个普通文件");
  EXPECT_EQ(tools.view_image(R"({"path":"a.png","x":1})", stop).error(), "无效的看图参数");
  EXPECT_EQ(tools.view_image(R"({"path":"  "})", stop).error(), "图片路径无效");
  EXPECT_EQ(tools.view_image(R"({"path":"../x.png"})", stop).error(), "文件必须位于当前工作区内。");
}

}  // namespace

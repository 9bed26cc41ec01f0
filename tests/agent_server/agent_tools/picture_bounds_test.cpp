// The picture decoder under its bounds: a GIF is read up to its first frame only (laid
// out as its rows are stored, interlaced or not, clipped to the canvas, its transparent
// colour left clear), every frame is held to the pixel bounds before a row of it is read, a
// progressive JPEG to its scans; and the decoding copy of the process ends at its time and
// memory limits and when it is stopped, leaving nothing running.
#include <gif_lib.h>
#include <jpeglib.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/agent_tools/view_image.hpp"
#include "agent_server/common/texts.hpp"
#include "platform/text/text.hpp"
#include "tests/support/picture_bombs.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/process_group.hpp"

namespace {

namespace vi = tovira_app_server::agent_tools::view_image;
namespace texts = tovira_app_server::agent_tools::texts;
namespace tt = tovira::testing;
using tovira::platform::async::CancellationToken;

struct GifFrame {
  int left = 0, top = 0, w = 0, h = 0;
  bool interlace = false;
  int transparent = -1;
  std::vector<uint8_t> rows;  // palette indices, top row first
};

int write_gif(GifFileType* g, const GifByteType* data, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  return n;
}

// A GIF over a grey palette (index i is grey level i), written by giflib's own encoder; an
// interlaced frame's rows are stored in the four passes' order.
std::string gif(int w, int h, const std::vector<GifFrame>& frames) {
  std::string out;
  int error = 0;
  GifFileType* g = EGifOpen(&out, write_gif, &error);
  EXPECT_NE(g, nullptr);
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  for (int i = 0; i < 256; ++i)
    map->Colors[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(i), static_cast<GifByteType>(i)};
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 8, 0, map);
  for (const auto& f : frames) {
    if (f.transparent >= 0) {
      GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, f.transparent};
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    }
    EGifPutImageDesc(g, f.left, f.top, f.w, f.h, f.interlace, nullptr);
    std::vector<int> order;
    if (!f.interlace) {
      for (int y = 0; y < f.h; ++y) order.push_back(y);
    } else {
      for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
        for (int y = start; y < f.h; y += step) order.push_back(y);
    }
    for (int y : order)
      EGifPutLine(g, const_cast<GifPixelType*>(f.rows.data()) + static_cast<std::size_t>(y) * f.w, f.w);
  }
  EGifCloseFile(g, &error);
  GifFreeMapObject(map);
  return out;
}

// The preview's pixels as RGB.
std::vector<uint8_t> pixels(const std::string& jpeg, uint32_t& w, uint32_t& h) {
  jpeg_decompress_struct d;
  jpeg_error_mgr e;
  d.err = jpeg_std_error(&e);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  w = d.output_width;
  h = d.output_height;
  std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 3);
  while (d.output_scanline < h) {
    JSAMPROW r = px.data() + static_cast<std::size_t>(d.output_scanline) * w * 3;
    jpeg_read_scanlines(&d, &r, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return px;
}

// The mean grey level of a rectangle of the preview.
double grey(const std::vector<uint8_t>& px, uint32_t w, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  double sum = 0;
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x) sum += px[(static_cast<std::size_t>(y) * w + x) * 3 + 1];
  return sum / ((x1 - x0) * (y1 - y0));
}

TEST(PictureBounds, AGifIsItsFirstFrameLaidOutAsItsRowsAreStored) {
  // Eight bands of eight rows, a lighter grey each, stored plainly or interlaced; a second
  // frame of white follows and is never shown.
  GifFrame bands{0, 0, 64, 64};
  for (int y = 0; y < 64; ++y) bands.rows.insert(bands.rows.end(), 64, static_cast<uint8_t>(20 + 30 * (y / 8)));
  GifFrame white{0, 0, 64, 64};
  white.rows.assign(64 * 64, 255);
  // A frame of grey 40 reaching past the canvas's right edge, from its middle on.
  GifFrame offset{16, 0, 32, 32};
  offset.rows.assign(32 * 32, 40);
  GifFrame clear = offset;
  clear.transparent = 40;
  struct Case {
    const char* what;
    std::string bytes;
    std::function<void(const std::vector<uint8_t>&, uint32_t)> check;
  };
  auto banded = [](const std::vector<uint8_t>& px, uint32_t w) {
    for (uint32_t band = 0; band < 8; ++band)
      EXPECT_NEAR(grey(px, w, 0, band * 8 + 2, 64, band * 8 + 6), 20 + 30 * band, 8) << "band " << band;
  };
  GifFrame interlaced = bands;
  interlaced.interlace = true;
  const Case cases[] = {
      {"plain rows, two frames", gif(64, 64, {bands, white}), banded},
      {"interlaced rows, two frames", gif(64, 64, {interlaced, white}), banded},
      {"a frame past the canvas", gif(32, 32, {offset}),
       [](const std::vector<uint8_t>& px, uint32_t w) {
         EXPECT_GE(grey(px, w, 0, 0, 14, 32), 245);  // nothing drawn there: laid on white
         EXPECT_NEAR(grey(px, w, 18, 0, 32, 32), 40, 8);
       }},
      {"its colour transparent", gif(32, 32, {clear}),
       [](const std::vector<uint8_t>& px, uint32_t w) { EXPECT_GE(grey(px, w, 0, 0, 32, 32), 245); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = vi::preview(c.bytes, CancellationToken());
    ASSERT_TRUE(made) << made.error();
    uint32_t w = 0, h = 0;
    auto px = pixels(made->first, w, h);
    c.check(px, w);
  }
  EXPECT_EQ(vi::preview(tt::flat_gif(4096, 2048, 4096, 2048, 300), CancellationToken())->second,
            "GIF，原图 4096×2048，预览 1568×784");
}

// Every format, a picture of each bound's size and one past it; what each costs is bounded
// by the bounds, not by what the file claims.
TEST(PictureBounds, EveryFrameAndScanIsHeldToTheBoundsBeforeItIsDecoded) {
  const std::string too_large = texts::kImageTooManyPixels;
  const std::string scans = tovira::platform::text::fill(texts::kImageCannotOpen, {"JPEG", texts::kImageTooManyScans});
  struct Case {
    const char* what;
    std::string bytes;
    std::string result;  // the note, or the error text
  };
  const Case cases[] = {
      {"GIF: 300 frames of 4096×2048", tt::flat_gif(4096, 2048, 4096, 2048, 300), "GIF，原图 4096×2048，预览 1568×784"},
      {"GIF: 40 frames of 8192×2929", tt::flat_gif(8192, 2929, 8192, 2929, 40), "GIF，原图 8192×2929，预览 1568×561"},
      {"GIF: a 64×64 canvas, one frame of 65535×32767", tt::flat_gif(64, 64, 65535, 32767, 1), too_large},
      {"GIF: a 64×64 canvas, one frame of 8193×2", tt::flat_gif(64, 64, 8193, 2, 1), too_large},
      {"GIF: a 64×64 canvas, one frame of 4899×4899", tt::flat_gif(64, 64, 4899, 4899, 3), too_large},
      {"GIF: a canvas of 8193×2", tt::flat_gif(8193, 2, 1, 1, 1), too_large},
      {"JPEG: the scans of its progression", tt::repeated_scan_jpeg(640, 480, 1), "JPEG，原图 640×480，预览 640×480"},
      {"JPEG: 100 scans", tt::repeated_scan_jpeg(640, 480, vi::kMaxScans - 9), "JPEG，原图 640×480，预览 640×480"},
      {"JPEG: 101 scans", tt::repeated_scan_jpeg(640, 480, vi::kMaxScans - 8), scans},
      {"JPEG: 1,000 scans", tt::repeated_scan_jpeg(4096, 2048, 1000), scans},
      {"JPEG: 10,000 scans", tt::repeated_scan_jpeg(4096, 2048, 10000), scans},
      {"PNG: 20000×20000 claimed", tt::claimed_png(20000, 20000), too_large},
      {"WebP: 16383×16383 claimed", tt::claimed_webp(16383, 16383), too_large},
      {"WebP: plain", tt::plain_webp(300, 200), "WebP，原图 300×200，预览 300×200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = std::chrono::steady_clock::now();
    auto made = vi::preview(c.bytes, CancellationToken());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(made ? made->second : made.error().message, c.result);
    EXPECT_LT(seconds, 10.0);
  }
}

// A sanitized build's allocator ends the process at a failed allocation, with its report,
// instead of failing the allocation: there the decoding copy ends before it can answer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

// The decoding copy of this process: its time and memory limits end it with their texts,
// a stop ends it at once, and none is left behind; this process grows by none of it.
TEST(PictureBounds, TheDecodingCopyEndsAtItsLimitsAndWhenStopped) {
  // Close to two seconds of scans of a 24-megapixel picture.
  const std::string slow = tt::repeated_scan_jpeg(8192, 2929, 10000);
  const std::string large = tt::flat_gif(8192, 2929, 8192, 2929, 1);
  vi::PreviewLimits short_time;
  short_time.time = std::chrono::milliseconds(300);
  vi::PreviewLimits small_memory;
  small_memory.memory = 32u << 20;
  struct Case {
    const char* what;
    const std::string& bytes;
    vi::PreviewLimits limits;
    int stop_after_ms;  // -1: never
    std::string error;
    double within;
  };
  const Case cases[] = {
      {"the time limit", slow, short_time, -1, texts::kImageTimeLimit, 1.3},
      {"the memory limit", large, small_memory, -1, texts::kImageMemoryLimit, 5.0},
      {"a stop", slow, vi::PreviewLimits{}, 300, tovira_app_server::common::texts::kInterrupted, 1.3},
  };
  const std::set<pid_t> before = tovira::testing::child_processes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CancellationToken stop;
    std::jthread stopper([&, ms = c.stop_after_ms](std::stop_token) {
      if (ms < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      stop.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    long grown = 0;
    tovira::platform::Result<std::pair<std::string, std::string>> made = std::unexpected(std::string());
    grown = tovira::testing::peak_anonymous_growth_kib([&] { made = vi::preview(c.bytes, stop, c.limits); });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(made) << made->second;
    if (kSanitizedAllocator && c.error == texts::kImageMemoryLimit) {
      EXPECT_TRUE(made.error() == c.error || made.error() == texts::kImageDecoderEnded) << made.error();
    } else {
      EXPECT_EQ(made.error().message, c.error);
    }
    EXPECT_LT(seconds, c.within);
    EXPECT_EQ(tovira::testing::child_processes(), before);
    EXPECT_LT(grown, 16 * 1024) << "KiB";
  }
}

}  // namespace

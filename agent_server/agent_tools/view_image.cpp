#include "agent_server/agent_tools/view_image.hpp"

#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <webp/decode.h>

#include "agent_server/agent_tools/arguments.hpp"
#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/agent_tools/tools.hpp"
#include "platform/base64/base64.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

using tovira::platform::Result;

namespace tovira_app_server::agent_tools::view_image {

namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;

namespace {

constexpr const char* kCannotStatImage = texts::kImageCannotStat;
constexpr const char* kFormatUnknown = texts::kImageFormatUnknown;
constexpr const char* kFormatRefused = common::texts::kImageFormat;
constexpr const char* kTooManyPixels = texts::kImageTooManyPixels;
constexpr const char* kCannotPreview = texts::kImageCannotPreview;

enum class Format { Png, Jpeg, Gif, Webp, Other };

const char* name_of(Format f) {
  switch (f) {
    case Format::Png: return "PNG";
    case Format::Jpeg: return "JPEG";
    case Format::Gif: return "GIF";
    case Format::Webp: return "WebP";
    default: return "";
  }
}

Format sniff(std::string_view b) {
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts("\xff\xd8\xff")) return Format::Jpeg;
  if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return Format::Webp;
  return Format::Other;
}

// 8-bit RGB pixels, or RGBA when `alpha`.
struct Bitmap {
  uint32_t w = 0, h = 0;
  bool alpha = false;
  std::vector<uint8_t> px;
};

// The decoders' own descriptions are English (libpng's, libjpeg's, giflib's); each one's
// codes map onto what happened to the file.
std::string open_failed(Format f, const char* why) { return ptext::fill(texts::kImageCannotOpen, {name_of(f), why}); }
std::string decode_failed(Format f) { return ptext::fill(texts::kImageCannotDecode, name_of(f)); }

const char* jpeg_fault(int code) {
  switch (code) {
    case JERR_INPUT_EMPTY:
    case JERR_INPUT_EOF:
    case JERR_NO_IMAGE: return texts::kImageIncomplete;
    case JERR_OUT_OF_MEMORY: return texts::kImageNoMemory;
    case JERR_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_ARITH_NOTIMPL:
    case JERR_CCIR601_NOTIMPL: return texts::kImageUnsupported;
    default: return texts::kImageDamaged;
  }
}

const char* gif_fault(int code) {
  switch (code) {
    // The screen descriptor can only be missing: any bytes make one, once there are enough.
    case D_GIF_ERR_NO_SCRN_DSCR:
    case D_GIF_ERR_READ_FAILED:
    case D_GIF_ERR_EOF_TOO_SOON: return texts::kImageIncomplete;
    case D_GIF_ERR_NOT_ENOUGH_MEM: return texts::kImageNoMemory;
    default: return texts::kImageDamaged;
  }
}

const char* webp_fault(VP8StatusCode code) {
  switch (code) {
    case VP8_STATUS_NOT_ENOUGH_DATA: return texts::kImageIncomplete;
    case VP8_STATUS_OUT_OF_MEMORY: return texts::kImageNoMemory;
    case VP8_STATUS_UNSUPPORTED_FEATURE: return texts::kImageUnsupported;
    default: return texts::kImageDamaged;
  }
}

// libpng's simplified reader reports a sentence only: a file that ends before its header
// chunk is cut short, anything else it refuses is damaged.
const char* png_fault(std::string_view bytes) {
  constexpr std::size_t kSignatureAndHeader = 8 + 25;
  return bytes.size() < kSignatureAndHeader ? texts::kImageIncomplete : texts::kImageDamaged;
}

Result<void> check_size(uint64_t w, uint64_t h, uint64_t channels) {
  if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels || w * h * channels > kMaxDecoded)
    return std::unexpected(std::string(kTooManyPixels));
  return {};
}

// --- JPEG through libjpeg with a longjmp error exit.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_exit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

// Stage 0: header; returns 0 ok, 1 open failure (`code` the library's message code), 2 size
// refused, 3 decode failure.
int jpeg_decode(const unsigned char* data, unsigned long size, Bitmap& out, int& code, bool& refused) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_exit;
  volatile int stage = 0;
  if (setjmp(err.jump)) {
    code = err.mgr.msg_code;
    jpeg_destroy_decompress(&cinfo);
    return stage == 0 ? 1 : 3;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  out.w = cinfo.image_width;
  out.h = cinfo.image_height;
  if (!check_size(out.w, out.h, 3)) {
    refused = true;
    jpeg_destroy_decompress(&cinfo);
    return 2;
  }
  stage = 1;
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.px.resize(static_cast<std::size_t>(out.w) * out.h * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.px.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.w * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

int exif_orientation(std::string_view bytes) {
  ExifData* ed = exif_data_new_from_data(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         static_cast<unsigned int>(std::min<std::size_t>(bytes.size(), 0xFFFFFFFFu)));
  if (!ed) return 1;
  int out = 1;
  if (ExifEntry* e = exif_data_get_entry(ed, EXIF_TAG_ORIENTATION)) {
    int v = exif_get_short(e->data, exif_data_get_byte_order(ed));
    if (v >= 1 && v <= 8) out = v;
  }
  exif_data_unref(ed);
  return out;
}

Result<Bitmap> decode_png(std::string_view bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    return std::unexpected(open_failed(Format::Png, png_fault(bytes)));
  Bitmap b;
  b.w = img.width;
  b.h = img.height;
  b.alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  if (auto ok = check_size(b.w, b.h, b.alpha ? 4 : 3); !ok) {
    png_image_free(&img);
    return std::unexpected(ok.error());
  }
  img.format = b.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  b.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, b.px.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::unexpected(decode_failed(Format::Png));
  }
  return b;
}

Result<Bitmap> decode_webp(std::string_view bytes) {
  WebPBitstreamFeatures f;
  if (VP8StatusCode got = WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f);
      got != VP8_STATUS_OK)
    return std::unexpected(open_failed(Format::Webp, webp_fault(got)));
  Bitmap b;
  b.w = static_cast<uint32_t>(f.width);
  b.h = static_cast<uint32_t>(f.height);
  b.alpha = f.has_alpha;
  if (auto ok = check_size(b.w, b.h, 4); !ok) return std::unexpected(ok.error());
  b.px.resize(static_cast<std::size_t>(b.w) * b.h * (b.alpha ? 4 : 3));
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  uint8_t* got = b.alpha ? WebPDecodeRGBAInto(data, bytes.size(), b.px.data(), b.px.size(), static_cast<int>(b.w * 4))
                         : WebPDecodeRGBInto(data, bytes.size(), b.px.data(), b.px.size(), static_cast<int>(b.w * 3));
  if (!got) return std::unexpected(decode_failed(Format::Webp));
  return b;
}

struct GifSource {
  std::string_view bytes;
  std::size_t at = 0;
};

int gif_read(GifFileType* g, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(g->UserData);
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), src->bytes.size() - src->at);
  std::memcpy(buf, src->bytes.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

Result<Bitmap> decode_gif(std::string_view bytes) {
  GifSource src{bytes};
  int error = 0;
  GifFileType* g = DGifOpen(&src, gif_read, &error);
  if (!g) return std::unexpected(open_failed(Format::Gif, gif_fault(error)));
  Bitmap b;
  b.w = static_cast<uint32_t>(g->SWidth);
  b.h = static_cast<uint32_t>(g->SHeight);
  if (auto ok = check_size(b.w, b.h, 4); !ok) {
    DGifCloseFile(g, &error);
    return std::unexpected(ok.error());
  }
  if (DGifSlurp(g) != GIF_OK || g->ImageCount < 1) {
    DGifCloseFile(g, &error);
    return std::unexpected(decode_failed(Format::Gif));
  }
  // The first frame over a transparent canvas.
  const SavedImage& frame = g->SavedImages[0];
  ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : g->SColorMap;
  int transparent = -1;
  GraphicsControlBlock gcb;
  if (DGifSavedExtensionToGCB(g, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  b.alpha = true;
  b.px.assign(static_cast<std::size_t>(b.w) * b.h * 4, 0);
  if (map) {
    const auto& d = frame.ImageDesc;
    for (int y = 0; y < d.Height; ++y)
      for (int x = 0; x < d.Width; ++x) {
        int cx = d.Left + x, cy = d.Top + y;
        if (cx < 0 || cy < 0 || cx >= static_cast<int>(b.w) || cy >= static_cast<int>(b.h)) continue;
        int idx = frame.RasterBits[static_cast<std::size_t>(y) * d.Width + x];
        if (idx == transparent || idx >= map->ColorCount) continue;
        uint8_t* p = &b.px[(static_cast<std::size_t>(cy) * b.w + cx) * 4];
        p[0] = map->Colors[idx].Red;
        p[1] = map->Colors[idx].Green;
        p[2] = map->Colors[idx].Blue;
        p[3] = 255;
      }
  }
  DGifCloseFile(g, &error);
  return b;
}

// Lays RGBA on white and gives RGB.
std::vector<uint8_t> flatten(const Bitmap& b) {
  if (!b.alpha) return b.px;
  std::vector<uint8_t> out(static_cast<std::size_t>(b.w) * b.h * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(b.w) * b.h; i < n; ++i) {
    unsigned a = b.px[i * 4 + 3];
    for (int c = 0; c < 3; ++c) out[i * 3 + c] = static_cast<uint8_t>((b.px[i * 4 + c] * a + 255 * (255 - a)) / 255);
  }
  return out;
}

// Box filter: every source pixel feeds exactly one target pixel.
std::vector<uint8_t> shrink(const std::vector<uint8_t>& src, uint32_t w, uint32_t h, uint32_t nw, uint32_t nh) {
  std::vector<uint8_t> out(static_cast<std::size_t>(nw) * nh * 3);
  for (uint32_t ty = 0; ty < nh; ++ty) {
    uint32_t y0 = static_cast<uint32_t>(uint64_t(ty) * h / nh), y1 = static_cast<uint32_t>(uint64_t(ty + 1) * h / nh);
    if (y1 <= y0) y1 = y0 + 1;
    for (uint32_t tx = 0; tx < nw; ++tx) {
      uint32_t x0 = static_cast<uint32_t>(uint64_t(tx) * w / nw), x1 = static_cast<uint32_t>(uint64_t(tx + 1) * w / nw);
      if (x1 <= x0) x1 = x0 + 1;
      uint64_t sum[3] = {0, 0, 0};
      for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x)
          for (int c = 0; c < 3; ++c) sum[c] += src[(static_cast<std::size_t>(y) * w + x) * 3 + c];
      uint64_t n = uint64_t(y1 - y0) * (x1 - x0);
      for (int c = 0; c < 3; ++c)
        out[(static_cast<std::size_t>(ty) * nw + tx) * 3 + c] = static_cast<uint8_t>(sum[c] / n);
    }
  }
  return out;
}

std::vector<uint8_t> orient(const std::vector<uint8_t>& src, uint32_t w, uint32_t h, int o, uint32_t& ow,
                            uint32_t& oh) {
  bool swap = o >= 5;
  ow = swap ? h : w;
  oh = swap ? w : h;
  if (o == 1) return src;
  std::vector<uint8_t> out(src.size());
  for (uint32_t y = 0; y < oh; ++y)
    for (uint32_t x = 0; x < ow; ++x) {
      uint32_t sx = x, sy = y;
      switch (o) {
        case 2: sx = w - 1 - x; break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4: sy = h - 1 - y; break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
      }
      std::memcpy(&out[(static_cast<std::size_t>(y) * ow + x) * 3], &src[(static_cast<std::size_t>(sy) * w + sx) * 3],
                  3);
    }
  return out;
}

bool encode_jpeg(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, std::string& out) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_exit;
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < h) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + static_cast<std::size_t>(cinfo.next_scanline) * w * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  out.assign(reinterpret_cast<char*>(mem), size);
  std::free(mem);
  return true;
}

}  // namespace

Result<std::pair<std::string, std::string>> decode_preview(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(std::string(kFormatUnknown));
  Format f = sniff(bytes);
  if (f == Format::Other) return std::unexpected(std::string(kFormatRefused));
  Result<Bitmap> decoded = std::unexpected(std::string());
  int orientation = 1;
  if (f == Format::Jpeg) {
    Bitmap b;
    int code = 0;
    bool refused = false;
    int r = jpeg_decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), b, code, refused);
    if (r == 1) return std::unexpected(open_failed(f, jpeg_fault(code)));
    if (r == 2) return std::unexpected(std::string(kTooManyPixels));
    if (r == 3) return std::unexpected(decode_failed(f));
    orientation = exif_orientation(bytes);
    decoded = std::move(b);
  } else if (f == Format::Png) {
    decoded = decode_png(bytes);
  } else if (f == Format::Gif) {
    decoded = decode_gif(bytes);
  } else {
    decoded = decode_webp(bytes);
  }
  if (!decoded) return std::unexpected(decoded.error());
  uint32_t w = decoded->w, h = decoded->h;
  std::vector<uint8_t> rgb = flatten(*decoded);
  uint32_t nw = w, nh = h;
  if (std::max(w, h) > kPreviewSide) {
    double factor = std::min(double(kPreviewSide) / w, double(kPreviewSide) / h);
    nw = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(w * factor)));
    nh = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(h * factor)));
    rgb = shrink(rgb, w, h, nw, nh);
  }
  uint32_t ow = nw, oh = nh;
  rgb = orient(rgb, nw, nh, orientation, ow, oh);
  std::string jpeg;
  if (!encode_jpeg(rgb, ow, oh, jpeg)) return std::unexpected(std::string(kCannotPreview));
  std::string note = ptext::fill(texts::kImagePreviewNote, {std::string(name_of(f)), std::to_string(w),
                                                            std::to_string(h), std::to_string(ow), std::to_string(oh)});
  return std::make_pair(std::move(jpeg), std::move(note));
}

}  // namespace tovira_app_server::agent_tools::view_image

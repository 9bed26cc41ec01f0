/*
 * Turns the bytes of a PNG, JPEG, GIF or WebP picture into a JPEG preview and a note on its sizes.
 * The format is chosen from the leading bytes, and the stages then run in a fixed order: decode to
 * a Bitmap, lay on white, shrink, turn upright, encode. Each decoder learns the dimensions from
 * the file's header and passes them through check_size before it allocates pixels. Failures while
 * opening a file are told apart by the fault functions; once it is open, a failing decoder gives
 * one general text per format.
 */
#include "agent_server/agent_tools/view_image.hpp"

#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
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

// substr clamps its length, so input shorter than a signature simply fails to match. RIFF is a
// container shared with other kinds of data, so the tag at byte 8 decides; the length test comes
// first because substr throws when its start lies past the end.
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
  // Rows are packed without padding: pixel (x, y) starts at (y * w + x) times 3, or times 4 with
  // alpha. The decoders, flatten and the later stages all index by this rule.
  uint32_t w = 0, h = 0;
  bool alpha = false;
  std::vector<uint8_t> px;
};

// The decoders' own descriptions are English (libpng's, libjpeg's, giflib's); each one's
// codes map onto what happened to the file.
std::string open_failed(Format f, const char* why) { return ptext::fill(texts::kImageCannotOpen, {name_of(f), why}); }
std::string decode_failed(Format f) { return ptext::fill(texts::kImageCannotDecode, name_of(f)); }

// Consulted only when the header could not be read. A failure after that point is reported by
// decode_failed without looking at the code.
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
  // The signature takes 8 bytes and the header chunk 25: length 4, type 4, data 13, checksum 4. A
  // file of 32 bytes is therefore called incomplete, and one of 33 that is still refused is called
  // damaged.
  constexpr std::size_t kSignatureAndHeader = 8 + 25;
  return bytes.size() < kSignatureAndHeader ? texts::kImageIncomplete : texts::kImageDamaged;
}

Result<void> check_size(uint64_t w, uint64_t h, uint64_t channels) {
  // The sides are tested first, which keeps the products below small enough for 64 bits whatever
  // the header claims. 6000 x 4000 is exactly 24,000,000 pixels and passes; 8192 x 8192 has
  // permitted sides but 67,108,864 pixels and is refused. With four channels the largest permitted
  // picture takes 96,000,000 bytes.
  if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels || w * h * channels > kMaxDecoded)
    return std::unexpected(std::string(texts::kImageTooManyPixels));
  return {};
}

// --- JPEG through libjpeg with a longjmp error exit.
struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to the jpeg_error_mgr, and the
  // handlers cast that same address to JpegError to reach the fields behind it.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool too_many_scans = false;
};

// libjpeg requires that error_exit never return, and its default handler ends the process. The
// jump goes back to the setjmp of whichever function set up this error manager, decoding or
// encoding.
void jpeg_exit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
// Warnings about damaged data are not printed: what matters reaches the caller as a result.
void jpeg_quiet(j_common_ptr) {}

// Called while the scans are read: every scan of a progressive file passes over the whole
// picture again, so their count, which the file alone decides, is bounded.
void jpeg_scan_bound(j_common_ptr cinfo) {
  // Scan 100 still passes and scan 101 leaves through the jump, in the middle of the library call
  // that was reading it.
  if (!cinfo->is_decompressor || reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxScans) return;
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  err->too_many_scans = true;
  std::longjmp(err->jump, 1);
}

enum class JpegEnd { Decoded, NotOpened, TooLarge, TooManyScans, NotDecoded };

// `code` is the library's message code when the file could not be opened.
JpegEnd jpeg_decode(const unsigned char* data, unsigned long size, Bitmap& out, int& code) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_exit;
  err.mgr.output_message = jpeg_quiet;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = jpeg_scan_bound;
  // Changed after setjmp and read after a jump back to it; without volatile its value would be
  // indeterminate there. It separates a header that could not be read from picture data that
  // failed later.
  volatile bool opened = false;
  // Every libjpeg error below lands here a second time with a nonzero value. The jump skips
  // destructors, so no local object that owns memory may be added between this point and the end;
  // the pixel vector belongs to the caller and survives.
  if (setjmp(err.jump)) {
    code = err.mgr.msg_code;
    jpeg_destroy_decompress(&cinfo);
    // Asked before `opened`, because the scan limit can strike after the header was accepted and
    // would otherwise be reported as a general decoding failure.
    if (err.too_many_scans) return JpegEnd::TooManyScans;
    return opened ? JpegEnd::NotDecoded : JpegEnd::NotOpened;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  out.w = cinfo.image_width;
  out.h = cinfo.image_height;
  if (!check_size(out.w, out.h, 3)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegEnd::TooLarge;
  }
  opened = true;
  // A greyscale file would by default come out with one channel per pixel, while the buffer and
  // the row addresses below count on three. The choice has to be made between reading the header
  // and starting the decompression.
  cinfo.out_color_space = JCS_RGB;
  out.px.resize(static_cast<std::size_t>(out.w) * out.h * 3);
  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.px.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.w * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return JpegEnd::Decoded;
}

// Gives a value from 1 to 8 in every case: missing Exif data, a missing tag and a number outside
// that range all count as 1, upright. orient relies on this range.
int exif_orientation(std::string_view bytes) {
  ExifData* ed = exif_data_new_from_data(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         static_cast<unsigned int>(std::min<std::size_t>(bytes.size(), 0xFFFFFFFFu)));
  if (!ed) return 1;
  int out = 1;
  if (ExifEntry* e = exif_data_get_entry(ed, EXIF_TAG_ORIENTATION)) {
    // The Exif block declares its own byte order, so the two bytes cannot be read in the machine's
    // order.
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
    // Beginning the read allocated state that finishing it would release; leaving in between means
    // releasing it by hand.
    png_image_free(&img);
    return std::unexpected(ok.error());
  }
  // Asking for one of these two formats makes libpng convert palette, grey and 16-bit pictures to
  // 8-bit channels. It must be set before the buffer is sized, since PNG_IMAGE_SIZE computes from
  // it.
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
  // Counted with four channels even for an opaque picture, which then gets a buffer of three.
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
  // Clamped to what is left, so `at` never passes the end. With 10 bytes left and 13 wanted, 10
  // are copied and returned, and giflib takes the short count as the end of the data.
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), src->bytes.size() - src->at);
  std::memcpy(buf, src->bytes.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

// One row of the first frame laid over the canvas: pixels outside it are dropped, the
// transparent index and indices past the colour map leave the canvas clear.
void lay_gif_row(Bitmap& b, const GifImageDesc& d, const ColorMapObject* map, int transparent, int y,
                 const std::vector<GifPixelType>& row) {
  // Frame coordinates are moved by the frame's offset: Top 3 and y 2 address canvas row 5, which a
  // canvas 5 rows high does not have, so that row is dropped.
  int cy = d.Top + y;
  if (!map || cy < 0 || cy >= static_cast<int>(b.h)) return;
  for (int x = 0; x < d.Width; ++x) {
    int cx = d.Left + x;
    int idx = row[static_cast<std::size_t>(x)];
    if (cx < 0 || cx >= static_cast<int>(b.w) || idx == transparent || idx >= map->ColorCount) continue;
    uint8_t* p = &b.px[(static_cast<std::size_t>(cy) * b.w + cx) * 4];
    p[0] = map->Colors[idx].Red;
    p[1] = map->Colors[idx].Green;
    p[2] = map->Colors[idx].Blue;
    p[3] = 255;
  }
}

// The first frame's rows, in the order an interlaced frame stores them.
bool read_gif_frame(GifFileType* g, Bitmap& b, int transparent) {
  const GifImageDesc& d = g->Image;
  // A frame's own colour map takes precedence over the one shared by the whole file. With neither,
  // rows are still read but nothing is drawn.
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
  std::vector<GifPixelType> row(static_cast<std::size_t>(d.Width));
  auto one = [&](int y) {
    // The line is read even when it will fall outside the canvas, because the compressed rows
    // follow one another and the next can only be reached through this one.
    if (DGifGetLine(g, row.data(), d.Width) != GIF_OK) return false;
    lay_gif_row(b, d, map, transparent, y, row);
    return true;
  };
  if (!d.Interlace) {
    for (int y = 0; y < d.Height; ++y)
      if (!one(y)) return false;
    return true;
  }
  // Rows arrive in four passes and y says where each belongs. For a height of 8 the order is 0,
  // then 4, then 2 and 6, then 1, 3, 5 and 7.
  constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = kStart[pass]; y < d.Height; y += kStep[pass])
      if (!one(y)) return false;
  return true;
}

// The first frame only, read record by record: the frames after it are never decoded, and
// the frame's own size is held to the pixel bounds before a row of it is read, whatever the
// canvas claims.
Result<Bitmap> decode_gif(std::string_view bytes) {
  GifSource src{bytes};
  int error = 0;
  GifFileType* g = DGifOpen(&src, gif_read, &error);
  if (!g) return std::unexpected(open_failed(Format::Gif, gif_fault(error)));
  // Owns the giflib handle from here on, so each of the many returns below closes it.
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> closing(g, [](GifFileType* f) {
    int ignored = 0;
    DGifCloseFile(f, &ignored);
  });
  Bitmap b;
  b.w = static_cast<uint32_t>(g->SWidth);
  b.h = static_cast<uint32_t>(g->SHeight);
  b.alpha = true;
  TRY(check_size(b.w, b.h, 4));
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) != GIF_OK) return std::unexpected(decode_failed(Format::Gif));
    // The file ended in good order but held no frame, which leaves nothing to show.
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected(decode_failed(Format::Gif));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(g, &code, &block) != GIF_OK) return std::unexpected(decode_failed(Format::Gif));
      GraphicsControlBlock gcb;
      // The first byte of an extension block is its length and the data starts behind it. A
      // control block without a transparent colour yields -1, which no pixel index equals; a later
      // block before the frame replaces the earlier value.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
        transparent = gcb.TransparentColor;
      // The remaining sub-blocks must be read to their end, or the next record type would be taken
      // from the middle of the extension.
      while (block)
        if (DGifGetExtensionNext(g, &block) != GIF_OK) return std::unexpected(decode_failed(Format::Gif));
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) != GIF_OK) return std::unexpected(decode_failed(Format::Gif));
    const GifImageDesc& d = g->Image;
    if (d.Width < 0 || d.Height < 0) return std::unexpected(decode_failed(Format::Gif));
    TRY(check_size(static_cast<uint64_t>(d.Width), static_cast<uint64_t>(d.Height), 1));
    // Zero means fully transparent, so whatever the frame leaves uncovered turns white in flatten.
    // The canvas is allocated only now, after both its own size and the frame's were accepted.
    b.px.assign(static_cast<std::size_t>(b.w) * b.h * 4, 0);
    // A frame of zero width has no pixels to read and counts as success with a clear canvas.
    if (d.Width > 0 && !read_gif_frame(g, b, transparent)) return std::unexpected(decode_failed(Format::Gif));
    return b;
  }
}

// Lays RGBA on white and gives RGB; RGB is handed on as it is.
std::vector<uint8_t> flatten(Bitmap&& b) {
  if (!b.alpha) return std::move(b.px);
  std::vector<uint8_t> out(static_cast<std::size_t>(b.w) * b.h * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(b.w) * b.h; i < n; ++i) {
    unsigned a = b.px[i * 4 + 3];
    // Weighted by alpha against white and rounded down: a channel of 200 at alpha 128 gives (25600
    // + 32385) / 255 = 227. Alpha 0 gives 255 and alpha 255 keeps the colour.
    for (int c = 0; c < 3; ++c) out[i * 3 + c] = static_cast<uint8_t>((b.px[i * 4 + c] * a + 255 * (255 - a)) / 255);
  }
  // Swapping with an empty vector gives the RGBA memory back before the later stages allocate
  // theirs; clear() would keep the capacity.
  std::vector<uint8_t>().swap(b.px);
  return out;
}

// Box filter: every source pixel feeds exactly one target pixel.
std::vector<uint8_t> shrink(const std::vector<uint8_t>& src, uint32_t w, uint32_t h, uint32_t nw, uint32_t nh) {
  std::vector<uint8_t> out(static_cast<std::size_t>(nw) * nh * 3);
  for (uint32_t ty = 0; ty < nh; ++ty) {
    // The end of one target's span is the start of the next, so no row is skipped or counted
    // twice. Shrinking 5 rows to 2 gives the spans 0 to 2 and 2 to 5, averaging two rows and
    // three. The check below keeps every span at least one row long, and so the divisor above
    // zero.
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
  // Orientations 5 to 8 exchange width and height. The loops walk the upright result and ask for
  // each pixel which stored one belongs there.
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
        // A quarter turn clockwise: for a stored picture of 4 x 2 the result is 2 x 4, and its top
        // left pixel comes from (0, 1), the stored bottom left.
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
  // Errors during compression come back here. `mem` starts as null, so freeing it is harmless when
  // no buffer was allocated yet.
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
  // Reads the input colour space, so that must be set already, and installs default tables, so the
  // quality must follow it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < h) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + static_cast<std::size_t>(cinfo.next_scanline) * w * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Flushes the last bytes and stores the final address and length; `mem` and `size` may be used
  // only after it. The buffer was allocated by the library but is the caller's to free.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  out.assign(reinterpret_cast<char*>(mem), size);
  std::free(mem);
  return true;
}

}  // namespace

namespace {

// The picture in 8-bit channels; the orientation its Exif data gives (1 when none).
Result<Bitmap> decode(Format f, std::string_view bytes, int& orientation) {
  // Three formats return here and leave `orientation` as the caller set it. decode_preview has
  // refused unknown formats before, so what remains is JPEG.
  if (f == Format::Png) return decode_png(bytes);
  if (f == Format::Gif) return decode_gif(bytes);
  if (f == Format::Webp) return decode_webp(bytes);
  Bitmap b;
  int code = 0;
  switch (jpeg_decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), b, code)) {
    case JpegEnd::NotOpened: return std::unexpected(open_failed(f, jpeg_fault(code)));
    case JpegEnd::TooLarge: return std::unexpected(std::string(texts::kImageTooManyPixels));
    case JpegEnd::TooManyScans: return std::unexpected(open_failed(f, texts::kImageTooManyScans));
    case JpegEnd::NotDecoded: return std::unexpected(decode_failed(f));
    case JpegEnd::Decoded: break;
  }
  orientation = exif_orientation(bytes);
  return b;
}

Result<std::pair<std::string, std::string>> make_preview(Format f, std::string_view bytes) {
  int orientation = 1;
  Bitmap decoded = TRY(decode(f, bytes, orientation));
  uint32_t w = decoded.w, h = decoded.h;
  std::vector<uint8_t> rgb = flatten(std::move(decoded));
  uint32_t nw = w, nh = h;
  // A smaller picture is never enlarged. 4000 x 3000 gets the factor 0.392 and becomes 1568 x
  // 1176; for 8192 x 2 the height would round to 0, so it is held at 1.
  if (std::max(w, h) > kPreviewSide) {
    double factor = std::min(double(kPreviewSide) / w, double(kPreviewSide) / h);
    nw = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(w * factor)));
    nh = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(h * factor)));
    rgb = shrink(rgb, w, h, nw, nh);
  }
  uint32_t ow = nw, oh = nh;
  // Turning comes after shrinking, so fewer pixels are moved. Stored as 4000 x 3000 with
  // orientation 6, the picture ends as 1176 x 1568, and the note gives the stored size followed by
  // this upright one.
  rgb = orient(rgb, nw, nh, orientation, ow, oh);
  std::string jpeg;
  if (!encode_jpeg(rgb, ow, oh, jpeg)) return std::unexpected(std::string(kCannotPreview));
  std::string note = ptext::fill(texts::kImagePreviewNote, {std::string(name_of(f)), std::to_string(w),
                                                            std::to_string(h), std::to_string(ow), std::to_string(oh)});
  return std::make_pair(std::move(jpeg), std::move(note));
}

}  // namespace

Result<std::pair<std::string, std::string>> decode_preview(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(std::string(kFormatUnknown));
  Format f = sniff(bytes);
  if (f == Format::Other) return std::unexpected(std::string(kFormatRefused));
  // Pixel vectors that cannot be allocated throw; catching it here turns a failure in any stage
  // into an ordinary error text.
  try {
    return make_preview(f, bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(texts::kImageMemoryLimit));
  }
}

}  // namespace tovira_app_server::agent_tools::view_image

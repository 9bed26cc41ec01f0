#include "tests/support/picture_bombs.hpp"

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tovira::testing {

namespace {

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32be(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put32le(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// GIF's variable-length LZW codes in sub-blocks of at most 255 bytes, written the way
// giflib's encoder writes them (a code grows a bit once the next entry would need it).
class LzwCodes {
 public:
  static constexpr int kMinCodeSize = 2;
  static constexpr int kClear = 1 << kMinCodeSize, kEnd = kClear + 1, kFirst = kClear + 2, kMaxCode = 4095;

  explicit LzwCodes(std::string& out) : out_(out) {}

  void put(int code) {
    bits_ |= static_cast<uint64_t>(code) << held_;
    held_ += width_;
    while (held_ >= 8) {
      byte(static_cast<uint8_t>(bits_ & 0xFF));
      bits_ >>= 8;
      held_ -= 8;
    }
    if (next_ >= (1 << width_) && code <= kMaxCode) ++width_;
  }
  // A new table entry, or a clear when the table is full; whether the table was cleared.
  bool grow() {
    if (next_ < kMaxCode) {
      ++next_;
      return false;
    }
    put(kClear);
    next_ = kFirst;
    width_ = kMinCodeSize + 1;
    return true;
  }
  void finish() {
    while (held_ > 0) {
      byte(static_cast<uint8_t>(bits_ & 0xFF));
      bits_ >>= 8;
      held_ -= 8;
    }
    if (!block_.empty()) out_ += static_cast<char>(block_.size()) + block_;
    out_ += '\0';
  }

 private:
  void byte(uint8_t b) {
    block_ += static_cast<char>(b);
    if (block_.size() == 255) {
      out_ += static_cast<char>(255) + block_;
      block_.clear();
    }
  }
  std::string& out_;
  std::string block_;
  uint64_t bits_ = 0;
  int held_ = 0;
  int width_ = kMinCodeSize + 1;
  int next_ = kFirst;
};

// The LZW data of `pixels` pixels of colour `index`: for one colour, the table is a chain of
// ever longer runs, so every code covers one pixel more than the one before it.
std::string flat_lzw(uint64_t pixels, int index) {
  std::string out(1, static_cast<char>(LzwCodes::kMinCodeSize));
  LzwCodes codes(out);
  codes.put(LzwCodes::kClear);
  uint64_t chain = 0;  // runs of length 2 to chain + 1 have codes
  auto code_for = [&](uint64_t run) { return run == 1 ? index : LzwCodes::kFirst + static_cast<int>(run - 2); };
  while (pixels > 0) {
    uint64_t run = std::min<uint64_t>(chain + 1, pixels);
    codes.put(code_for(run));
    pixels -= run;
    if (pixels == 0) break;
    chain = codes.grow() ? 0 : chain + 1;
  }
  codes.put(LzwCodes::kEnd);
  codes.finish();
  return out;
}

std::vector<uint8_t> textured(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 3);
  uint32_t seed = 7;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>((x * 255 / w + (seed >> 28)) & 0xFF);
      p[1] = static_cast<uint8_t>((y * 255 / h + (seed >> 27)) & 0xFF);
      p[2] = static_cast<uint8_t>(((x + y) * 127 / (w + h)) & 0xFF);
    }
  return px;
}

std::string encode_jpeg(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, bool progressive) {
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
  jpeg_set_quality(&c, 88, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    JSAMPROW r = const_cast<uint8_t*>(rgb.data()) + static_cast<std::size_t>(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  std::free(mem);
  return out;
}

// Where the markers before the last scan begin (its Huffman tables, then its SOS) and where
// the end-of-image marker stands.
std::pair<std::size_t, std::size_t> last_scan(const std::string& j) {
  std::size_t at = 2, group = 2, end = j.size() - 2;
  while (at + 4 <= j.size()) {
    auto marker = static_cast<unsigned char>(j[at + 1]);
    if (marker == 0xD9) return {group, at};
    std::size_t length = (static_cast<unsigned char>(j[at + 2]) << 8) | static_cast<unsigned char>(j[at + 3]);
    at += 2 + length;
    if (marker != 0xDA) continue;
    // The entropy-coded data runs to the next marker that is neither a stuffed zero nor a
    // restart marker.
    while (at + 1 < j.size() &&
           !(j[at] == '\xFF' && j[at + 1] != '\0' &&
             (static_cast<unsigned char>(j[at + 1]) < 0xD0 || static_cast<unsigned char>(j[at + 1]) > 0xD7)))
      ++at;
    if (static_cast<unsigned char>(j[at + 1]) != 0xD9) group = at;
  }
  return {group, end};
}

}  // namespace

std::string flat_gif(uint16_t canvas_w, uint16_t canvas_h, uint16_t frame_w, uint16_t frame_h, int frames) {
  std::string out = "GIF89a";
  put16(out, canvas_w);
  put16(out, canvas_h);
  out += static_cast<char>(0x91);  // a global table of four colours
  out += '\0';
  out += '\0';
  out += std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
  std::string frame = ",";
  put16(frame, 0);
  put16(frame, 0);
  put16(frame, frame_w);
  put16(frame, frame_h);
  frame += '\0';
  frame += flat_lzw(static_cast<uint64_t>(frame_w) * frame_h, 1);
  for (int i = 0; i < frames; ++i) out += frame;
  return out + ";";
}

std::string repeated_scan_jpeg(uint32_t w, uint32_t h, int scans) {
  std::string plain = encode_jpeg(std::vector<uint8_t>(static_cast<std::size_t>(w) * h * 3, 128), w, h, true);
  auto [from, end] = last_scan(plain);
  std::string scan = plain.substr(from, end - from);
  std::string out = plain.substr(0, end);
  out.reserve(out.size() + scan.size() * static_cast<std::size_t>(scans));
  for (int i = 1; i < scans; ++i) out += scan;
  return out + plain.substr(end);
}

std::string claimed_png(uint32_t w, uint32_t h) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&](const char* type, const std::string& data) {
    put32be(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put32be(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string header;
  put32be(header, w);
  put32be(header, h);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  chunk("IHDR", header);
  chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  chunk("IEND", "");
  return out;
}

std::string claimed_webp(uint32_t w, uint32_t h) {
  std::string bits;
  uint32_t packed = (w - 1) | ((h - 1) << 14);  // 14 bits each, then no alpha, version 0
  bits += '\x2F';
  put32le(bits, packed);
  bits += std::string(11, '\0');
  std::string out = "RIFF";
  put32le(out, static_cast<uint32_t>(4 + 8 + bits.size()));
  out += "WEBPVP8L";
  put32le(out, static_cast<uint32_t>(bits.size()));
  return out + bits;
}

std::string plain_png(uint32_t w, uint32_t h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px = textured(w, h);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::string plain_jpeg(uint32_t w, uint32_t h) { return encode_jpeg(textured(w, h), w, h, false); }

std::string plain_webp(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px = textured(w, h);
  uint8_t* data = nullptr;
  std::size_t size =
      WebPEncodeRGB(px.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 3), 80, &data);
  std::string out(reinterpret_cast<char*>(data), size);
  WebPFree(data);
  return out;
}

}  // namespace tovira::testing

// The sign-in QR code as a small greyscale PNG data URL. The PNG is written by hand (one
// IHDR, one IDAT of unfiltered rows through zlib, IEND), which is all a greyscale image
// needs.
#include <qrencode.h>
#include <zlib.h>

#include <memory>

#include "agent_server/channels/wechat/login.hpp"
#include "agent_server/channels/wechat/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::wechat {

using tovira::platform::Result;

namespace {

constexpr int kBorder = 4;
constexpr int kMaxSide = 320;

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put32(out, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::string> draw_qr_image(std::string_view content) {
  if (content.size() > kMaxQrBytes || tovira::platform::text::trim(content).empty() ||
      content.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(texts::kRelayInvalid));
  }
  std::string owned(content);
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return std::unexpected(std::string(texts::kRelayInvalid));
  const int w = code->width;
  const int s = kMaxSide / (w + 2 * kBorder);
  if (s < 1) return std::unexpected(std::string(texts::kRelayInvalid));
  const int side = s * (w + 2 * kBorder);
  std::string raw;
  raw.reserve(static_cast<std::size_t>(side) * (side + 1));
  for (int y = 0; y < side; ++y) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < side; ++x) {
      int mx = x / s - kBorder;
      int my = y / s - kBorder;
      bool dark = mx >= 0 && my >= 0 && mx < w && my < w && (code->data[my * w + mx] & 1);
      raw.push_back(dark ? '\0' : static_cast<char>(255));
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return std::unexpected(std::string(texts::kQrEncode));
  }
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put32(header, static_cast<std::uint32_t>(side));
  put32(header, static_cast<std::uint32_t>(side));
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return "data:image/png;base64," + tovira::platform::base64::encode(png);
}

}  // namespace tovira_app_server::channels::wechat

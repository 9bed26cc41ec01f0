#include "desktop/host/uploads.hpp"

#include "desktop/host/texts.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace tovira_desktop {

using tovira::platform::Result;

namespace {

std::string too_large(std::size_t limit) {
  return tovira::platform::text::fill(texts::kUploadTooLarge, std::to_string(limit / 1'048'576));
}

// Each invalid UTF-8 sequence becomes U+FFFD.
std::string repair_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (ok && len > 1) {
      uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<std::string> binary_body(const std::optional<std::string>& raw, const Json* json_body, std::size_t limit) {
  if (raw) {
    if (raw->size() > limit) return std::unexpected(too_large(limit));
    return *raw;
  }
  if (!json_body || !json_body->is_array()) return std::unexpected(std::string(texts::kUploadInvalid));
  if (json_body->size() > limit) return std::unexpected(too_large(limit));
  std::string out;
  out.reserve(json_body->size());
  for (const Json& v : *json_body) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() > 255) return std::unexpected(std::string(texts::kUploadInvalid));
    out.push_back(static_cast<char>(v.get<uint64_t>()));
  }
  return out;
}

std::optional<std::string> form_first_value(std::string_view header) {
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find('&', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view piece = header.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::string();
    std::string_view value = piece.substr(eq + 1);
    std::string bytes = tovira::platform::url::form_decode_component(value);
    return repair_utf8(bytes);
  }
  return std::nullopt;
}

bool header_value_ok(std::string_view value) {
  if (value.size() > 2048) return false;
  for (char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

Result<Json> desktop_stage_attachment(DesktopHost& host, const std::optional<std::string>& body,
                                      const std::map<std::string, std::string>& headers) {
  auto name_header = headers.find("x-tovira-filename");
  if (name_header == headers.end() || !header_value_ok(name_header->second))
    return std::unexpected(std::string(texts::kUploadHeadersInvalid));
  auto name = form_first_value(name_header->second);
  if (!name) return std::unexpected(std::string(texts::kAttachmentNameMissing));
  auto session = headers.find("x-tovira-session");
  if (session == headers.end() || !header_value_ok(session->second))
    return std::unexpected(std::string(texts::kUploadHeadersInvalid));
  std::string bytes = TRY(binary_body(body, nullptr, kUploadLimit));
  return host.runtime.desktop_services().stage_attachment(session->second, *name, bytes);
}

}  // namespace tovira_desktop

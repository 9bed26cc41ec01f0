// Attachments of WeCom messages: downloaded under a size cap, decrypted with the message's
// AES key and named from the answer's Content-Disposition.
#include <atomic>

#include "agent_server/channels/wecom/texts.hpp"
#include "agent_server/channels/wecom/wecom.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/select.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/awaitable.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::wecom::media {

namespace text = tovira::platform::text;
namespace http = tovira::platform::http;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> failure(std::string_view t) { return std::unexpected(std::string(t)); }

// A header holding a raw byte outside tab and 0x20 to 0x7e is not parsed for a name at all. Names
// in other scripts arrive percent-encoded through the extended form instead.
bool visible_ascii(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

// Returns -1 for a character that is no hex digit, so callers test the sign before combining two
// digits; 'E' gives 14.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The parameters of a header value: lower-case names, values unquoted.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view value) {
  // Everything before the first ';' is skipped, so attachment; filename="a;b.txt" yields one pair,
  // filename and a;b.txt. Names are lower-cased here, which lets the caller compare them exactly.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name(text::trim(value.substr(i, eq - i)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      // A ';' inside the quotes belongs to the value. A backslash is dropped and the character
      // after it is kept as is, so an escaped quote does not end the value.
      while (i < value.size() && value[i] != '"') {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v.push_back(value[i++]);
      }
      // Whatever stands between the closing quote and the next ';' is ignored. With no further
      // ';', i becomes npos, which ends the outer loop.
      i = value.find(';', i);
    } else {
      std::size_t end = value.find(';', i);
      v = std::string(text::trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

// An extended value "charset'language'percent-encoded"; only UTF-8 and ASCII are read.
std::optional<std::string> extended(std::string_view v) {
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset(v.substr(0, first));
  for (char& c : charset) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (std::size_t i = second + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // An escape cut short or with a bad digit rejects the whole value rather than yielding a
    // half-decoded name. For %E4 the digits 14 and 4 make byte 228.
    if (i + 2 >= v.size() || hex(v[i + 1]) < 0 || hex(v[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2])));
    i += 2;
  }
  // Checked after decoding, since the percent escapes can spell any byte sequence.
  if (!text::valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

// Works in place: the IV is the first 16 bytes of the key, so the key must have at least that
// many. After a padding failure the buffer already holds the decrypted data, so a caller must drop
// it on any error.
Result<void> decrypt(std::string& bytes, std::string_view key) {
  if (bytes.empty() || bytes.size() % 16 != 0) return failure(texts::kCipherLength);
  auto blocks = tovira::platform::crypto::aes_ecb_decrypt(key, bytes, false);
  if (!blocks || blocks->size() != bytes.size()) return failure(texts::kDecryptFailed);
  // CBC: each block is XORed with the ciphertext block before it, the first with the IV.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The buffer still holds the ciphertext during this loop, which is why the plaintext is built
    // in the separate blocks and swapped in only afterwards.
    char previous = i < 16 ? key[i] : bytes[i - 16];
    (*blocks)[i] = static_cast<char>((*blocks)[i] ^ previous);
  }
  bytes = std::move(*blocks);
  // The last byte gives the padding length, up to 32 although AES blocks are 16 bytes, and each
  // padding byte must repeat it. Of 48 bytes ending in 20, the last 20 must all be 20, and 28
  // remain.
  auto n = static_cast<unsigned char>(bytes.back());
  if (n < 1 || n > 32 || n > bytes.size()) return failure(texts::kDecryptFailed);
  for (std::size_t i = bytes.size() - n; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) != n) return failure(texts::kDecryptFailed);
  bytes.resize(bytes.size() - n);
  return {};
}

std::optional<std::string> filename(std::string_view value) {
  if (value.size() > 4096 || value.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::optional<std::string> name;
  for (auto& [key, v] : parameters(value)) {
    if (key == "filename*") {
      // A decodable extended name replaces a plain one read before it; among plain ones the first
      // wins.
      if (auto decoded = extended(v)) name = std::move(*decoded);
      break;
    }
    if (key == "filename" && !name) name = v;
  }
  if (!name) return std::nullopt;
  std::string_view n = *name;
  // Only the last path component is kept, with either slash as separator: dir/a.txt becomes a.txt.
  if (auto slash = n.find_last_of("/\\"); slash != std::string_view::npos) n = n.substr(slash + 1);
  n = text::trim(n);
  if (n.empty() || n.size() > 512 || n == "." || n == ".." || !identifier(n)) return std::nullopt;
  return std::string(n);
}

// Adds to the attachments only on success. An error's text ends up in the note the courier leaves
// in the message, while Cancelled makes it stop fetching the rest without a note.
async::Task<Result<Received>> receive(Media m, std::shared_ptr<http::Client> client, async::Runtime& executor,
                                      async::CancellationToken cancel, InboundMedia& into) {
  if (cancel.is_cancelled()) co_return Received::Cancelled;
  // Encrypted content may carry up to 32 bytes of padding, so a file of exactly 26214400 bytes may
  // arrive as 26214432. The plain size is checked again after decryption.
  const std::uint64_t cap = texts::kMaxDownloadBytes + (m.key ? 32 : 0);
  http::Request request;
  request.url = m.url.href();
  workers::ClientSettings settings;
  settings.apply(request);
  request.total_timeout = std::chrono::milliseconds(25000);
  request.cancel = cancel.child();
  // The handlers share ownership of these, so the state stays valid for them even if this
  // coroutine returns early on cancellation.
  auto body = std::make_shared<std::string>();
  auto over = std::make_shared<std::atomic<bool>>(false);
  auto head = std::make_shared<http::ResponseHead>();
  http::StreamHandlers handlers;
  // The cap holds before the body is read (its announced length) and while it is read.
  handlers.on_head = [head, over, cap](const http::ResponseHead& h) {
    *head = h;
    if (auto length = h.headers.get("content-length"); length && h.status == 200) {
      std::string_view l = text::trim(*length);
      bool digits = !l.empty();
      for (char c : l) digits = digits && std::isdigit(static_cast<unsigned char>(c));
      // Twenty digits or more count as over the cap without conversion, because std::stoull throws
      // on overflow; any 19-digit number fits in 64 bits.
      if (digits && (l.size() >= 20 || std::stoull(std::string(l)) > cap)) over->store(true);
    }
  };
  handlers.on_chunk = [body, over, cap, head](std::string_view chunk) {
    if (over->load()) return false;
    // An error answer's body is passed over unstored; its status is reported once the request
    // ends.
    if (head->status != 200) return true;
    // Tested before appending, so the body never grows past the cap even when no length was
    // announced.
    if (body->size() + chunk.size() > cap) {
      over->store(true);
      return false;
    }
    body->append(chunk);
    return true;
  };
  auto sending = http::send_async(*client, std::move(request), std::move(handlers));
  auto sent = co_await async::select(cancel, std::move(sending));
  if (!sent.is_done()) co_return Received::Cancelled;
  auto& response = sent.value();
  // A status of 0 means no response head arrived. If the transfer broke after the head, the head's
  // status still decides which error is given.
  if (!response && head->status == 0) co_return failure(texts::kDownloadFailed);
  int status = response ? response->status : head->status;
  if (status != 200) co_return failure(text::fill(texts::kDownloadStatus, std::to_string(status)));
  // Comes before the check for a failed response, so a transfer stopped by the cap is reported as
  // too large and not as a read failure.
  if (over->load()) co_return failure(texts::kTooLarge);
  if (!response) co_return failure(texts::kReadFailed);
  std::string bytes = std::move(*body);
  if (m.key)
    if (auto opened = decrypt(bytes, *m.key); !opened) co_return std::unexpected(std::move(opened).error());
  // Also catches content that was nothing but padding, which decrypts to an empty string.
  if (bytes.empty() || bytes.size() > texts::kMaxDownloadBytes) co_return failure(texts::kBadSize);
  if (m.image) {
    auto previewing = channels::media::image_preview(executor, std::move(bytes), cancel);
    auto preview = co_await std::move(previewing);
    if (!preview) co_return std::unexpected(std::move(preview).error());
    into.images.push_back(std::move(*preview));
    co_return Received::Added;
  }
  std::optional<std::string> name;
  if (auto disposition = head->headers.get("content-disposition"); disposition && visible_ascii(*disposition))
    name = filename(*disposition);
  // A missing, unreadable or rejected name does not lose the file: it is added under the default
  // name.
  into.files.emplace_back(name ? std::move(*name) : std::string(texts::kDefaultFileName), std::move(bytes));
  co_return Received::Added;
}

}  // namespace tovira_app_server::channels::wecom::media

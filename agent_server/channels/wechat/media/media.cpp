#include "agent_server/channels/wechat/media/media.hpp"

#include <algorithm>

#include "agent_server/channels/wechat/fetch.hpp"
#include "agent_server/channels/wechat/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::wechat::media {

namespace async = tovira::platform::async;
namespace http = tovira::platform::http;
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace url = tovira::platform::url;
using tovira::platform::Result;

namespace {

bool status_ok(int status) { return status == 200; }

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool blank(const std::optional<std::string>& value) { return !value || text::trim(*value).empty(); }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// An object with the named keys, or an array of exactly that many values in that order.
std::optional<json::Fields> fields_of(const Json& value, std::initializer_list<std::string_view> names) {
  if (value.is_array() && value.size() != names.size()) return std::nullopt;
  auto fields = json::Fields::of(value, "struct", names);
  if (!fields) return std::nullopt;
  return std::move(*fields);
}

bool read_string(const json::Fields& fields, std::string_view name, std::optional<std::string>& out) {
  auto value = fields.opt_string(name);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

std::optional<Resource> read_resource(const Json& value) {
  auto fields = fields_of(value, {"full_url", "encrypt_query_param", "aes_key"});
  if (!fields) return std::nullopt;
  Resource out;
  if (!read_string(*fields, "full_url", out.full_url) ||
      !read_string(*fields, "encrypt_query_param", out.encrypt_query_param) ||
      !read_string(*fields, "aes_key", out.aes_key)) {
    return std::nullopt;
  }
  return out;
}

std::optional<Item> read_item(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  auto fields = fields_of(*value, {"url", "media", "aeskey", "file_name"});
  if (!fields) return std::nullopt;
  Item out;
  if (!read_string(*fields, "url", out.url) || !read_string(*fields, "aeskey", out.aeskey) ||
      !read_string(*fields, "file_name", out.file_name)) {
    return std::nullopt;
  }
  auto media = fields->get("media");
  if (!media) return std::nullopt;
  if (*media && !(*media)->is_null()) {
    out.media = read_resource(**media);
    if (!out.media) return std::nullopt;
  }
  return out;
}

std::optional<Key> key_from_hex(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  auto bytes = tovira::platform::crypto::unhex(digits);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  Key key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// "aes_key": Base64 (padded, else unpadded) of the 16 key bytes or of 32 hex digits.
Result<Key> key_from_base64(std::string_view encoded) {
  auto decoded = tovira::platform::base64::decode(encoded);
  if (!decoded && encoded.find('=') == std::string_view::npos && encoded.size() % 4 != 1) {
    std::string padded(encoded);
    padded.append((4 - padded.size() % 4) % 4, '=');
    decoded = tovira::platform::base64::decode(padded);
  }
  if (!decoded) return fail(texts::kMediaKey);
  if (decoded->size() == 16) {
    Key key;
    std::copy(decoded->begin(), decoded->end(), key.begin());
    return key;
  }
  if (decoded->size() == 32 &&
      std::all_of(decoded->begin(), decoded->end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    if (auto key = key_from_hex(*decoded)) return *key;
  }
  return fail(texts::kMediaKey);
}

Result<url::Url> endpoint(std::string_view media_base, std::string_view parameter) {
  auto base = url::parse(std::string(media_base) + "/download");
  if (!base) return fail(texts::kBadAddress);
  std::string href = base->href_without_fragment();
  if (!base->query()) {
    href += '?';
  } else if (!base->query()->empty()) {
    href += '&';
  }
  href += url::form_encode({{"encrypted_query_param", std::string(parameter)}});
  auto full = url::parse(href);
  if (!full) return fail(texts::kBadAddress);
  return std::move(*full);
}

}  // namespace

std::optional<MediaItem> MediaItem::parse(const Json& content, std::uint64_t type) {
  if (type == 2) {
    auto item = read_item(json::get(content, "image_item"));
    if (!item) return std::nullopt;
    return MediaItem{Kind::Image, {}, std::move(*item)};
  }
  if (type == 4) {
    auto item = read_item(json::get(content, "file_item"));
    if (!item || !item->file_name) return std::nullopt;
    std::string_view name = *item->file_name;
    auto cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    name = text::trim(name);
    if (name.empty() || name.size() > 512) return std::nullopt;
    for (char32_t c : text::decode(name)) {
      if (is_control(c)) return std::nullopt;
    }
    return MediaItem{Kind::File, std::string(name), std::move(*item)};
  }
  return std::nullopt;
}

Result<Address> MediaItem::address(std::string_view media_base, std::string_view media_domain) const {
  if (!item.media) {
    if (kind == Kind::Image && !blank(item.url)) {
      auto located = media_url(text::trim(*item.url), media_domain);
      if (!located) return std::unexpected(std::move(located).error());
      return Address{std::move(*located), std::nullopt};
    }
    return fail(texts::kNoAddress);
  }
  const Resource& resource = *item.media;
  Address out;
  if (!blank(resource.full_url)) {
    auto located = media_url(text::trim(*resource.full_url), media_domain);
    if (!located) return std::unexpected(std::move(located).error());
    out.url = std::move(*located);
  } else if (!blank(resource.encrypt_query_param)) {
    auto located = endpoint(media_base, text::trim(*resource.encrypt_query_param));
    if (!located) return std::unexpected(std::move(located).error());
    out.url = std::move(*located);
  } else {
    return fail(texts::kNoAddress);
  }
  if (kind == Kind::Image && !blank(item.aeskey)) {
    auto key = key_from_hex(text::trim(*item.aeskey));
    if (!key) return fail(texts::kImageKey);
    out.key = *key;
    return out;
  }
  if (!blank(resource.aes_key)) {
    auto key = key_from_base64(text::trim(*resource.aes_key));
    if (!key) return std::unexpected(std::move(key).error());
    out.key = *key;
    return out;
  }
  if (kind == Kind::File) return fail(texts::kFileNoKey);
  return out;
}

Result<url::Url> media_url(std::string_view text, std::string_view media_domain) {
  auto parsed = url::parse(text);
  if (!parsed) return fail(texts::kBadAddress);
  const std::string suffix = "." + std::string(media_domain);
  const std::string& host = parsed->host();
  bool ours = parsed->scheme() == "https" && parsed->host_type() == url::HostType::Domain &&
              host.size() > suffix.size() && host.ends_with(suffix) && !parsed->port() && parsed->username().empty() &&
              parsed->password().empty() && !parsed->fragment();
  if (!ours) return fail(texts::kForeignAddress);
  return std::move(*parsed);
}

Result<void> decrypt(std::string& body, const Key& key) {
  if (body.empty() || body.size() % 16 != 0) return fail(texts::kCipherLength);
  auto plain = tovira::platform::crypto::aes_ecb_decrypt(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), body, false);
  if (!plain) return fail(texts::kDecrypt);
  body = std::move(*plain);
  auto n = static_cast<unsigned char>(body.back());
  if (n < 1 || n > 16 || n > body.size()) return fail(texts::kDecrypt);
  for (std::size_t i = body.size() - n; i < body.size(); ++i) {
    if (static_cast<unsigned char>(body[i]) != n) return fail(texts::kDecrypt);
  }
  body.resize(body.size() - n);
  return {};
}

async::Task<Result<std::string>> download(const MediaItem& item, http::Client& client, std::string media_base,
                                          std::string media_domain) {
  auto address = item.address(media_base, media_domain);
  if (!address) co_return std::unexpected(std::move(address).error());
  const std::uint64_t cap = kMaxMediaBytes + (address->key ? 16 : 0);
  http::Request request;
  request.url = address->url.href();
  request.total_timeout = std::chrono::seconds(kDownloadSeconds);
  async::CancellationToken never;  // the caller watches its own token
  auto fetching = fetch_capped(client, std::move(request), cap, &status_ok, std::move(never));
  auto fetched = co_await std::move(fetching);
  if (!fetched.head) co_return fail(texts::kDownload);
  if (fetched.status != 200)
    co_return std::unexpected(text::fill(texts::kDownloadHttp, std::to_string(fetched.status)));
  if (fetched.too_large) co_return fail(texts::kMediaTooLarge);
  if (fetched.failed) co_return fail(texts::kMediaRead);
  std::string body = std::move(fetched.body);
  if (address->key) {
    auto opened = decrypt(body, *address->key);
    if (!opened) co_return std::unexpected(std::move(opened).error());
  }
  if (body.empty() || body.size() > kMaxMediaBytes) co_return fail(texts::kMediaSize);
  co_return body;
}

}  // namespace tovira_app_server::channels::wechat::media

// Images and files of WeChat messages: the media references a message carries, where each
// may be downloaded from (only HTTPS hosts of the WeChat media service, or its download
// endpoint), the capped download and the AES-128-ECB decryption of the body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::http {
class Client;
}

namespace tovira_app_server::channels::wechat::media {

using Json = tovira::platform::json::Json;

// A downloaded body may hold at most this many bytes (one AES block more when encrypted).
inline constexpr std::size_t kMaxMediaBytes = 26'214'400;
inline constexpr int kDownloadSeconds = 25;

// The object under "media". Every key optional; null counts as absent.
struct Resource {
  std::optional<std::string> full_url;
  std::optional<std::string> encrypt_query_param;
  std::optional<std::string> aes_key;
};

// The object under "image_item" or "file_item".
struct Item {
  std::optional<std::string> url;
  std::optional<Resource> media;
  std::optional<std::string> aeskey;
  std::optional<std::string> file_name;
};

using Key = std::array<std::uint8_t, 16>;

struct Address {
  tovira::platform::url::Url url;
  std::optional<Key> key;
};

struct MediaItem {
  enum class Kind { Image, File };
  Kind kind = Kind::Image;
  std::string file_name;  // files only: the name after the last separator, trimmed
  Item item;

  // Type 2: an image from "image_item"; type 4: a file from "file_item"; else none.
  static std::optional<MediaItem> parse(const Json& content, std::uint64_t type);
  // The URL first, then the key; the first failure is the result.
  tovira::platform::Result<Address> address(std::string_view media_base, std::string_view media_domain) const;
};

// The URL when it is plain HTTPS on a subdomain of `media_domain`, default port, without
// credentials or fragment.
tovira::platform::Result<tovira::platform::url::Url> media_url(std::string_view text, std::string_view media_domain);

// AES-128-ECB in place, then PKCS#7 padding removed.
tovira::platform::Result<void> decrypt(std::string& body, const Key& key);

// One item downloaded (and decrypted): the bytes, 1 to kMaxMediaBytes of them.
tovira::platform::async::Task<tovira::platform::Result<std::string>> download(const MediaItem& item,
                                                                              tovira::platform::http::Client& client,
                                                                              std::string media_base,
                                                                              std::string media_domain);

}  // namespace tovira_app_server::channels::wechat::media

// Reading an attachment for the model: the read_attachment arguments, the section list and
// byte-window text pages over a decoded text. Text kinds are read here; the other stored
// kinds (Office, PDF, archives) are listed by the store but not read in this build.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace tovira_app_server::attachments::document {

using Json = tovira::platform::json::Json;

struct Query {
  std::optional<std::string> attachment_id;
  bool read = false;  // "read" mode; otherwise the sections are listed
  std::optional<uint64_t> section;
  std::optional<std::string> member;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> limit;

  static std::expected<Query, std::string> from(const Json& arguments);
};

std::string extension(std::string_view name);
bool is_text_kind(std::string_view extension);
std::expected<std::string, std::string> decode_text(std::string_view bytes);
std::expected<Json, std::string> text_page(std::string_view text, const Query& query);
// The listing or text page for one stored file.
std::expected<Json, std::string> parse(std::string_view name, std::string_view bytes, const Query& query);

}  // namespace tovira_app_server::attachments::document

// Reading an attachment for the model: the read_attachment arguments, the listing and text
// pages, the section front every format reader shares, and the choice of reader by file
// name. The format readers live beside this file (package, office, sheet, pdf, archives,
// legacy) so the Office tools can reuse them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::attachments::document {

using Json = tovira::platform::json::Json;

struct Query {
  std::optional<std::string> attachment_id;
  bool read = false;  // "read" mode; otherwise the sections are listed
  std::optional<uint64_t> section;
  std::optional<std::string> member;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> limit;
  // Set by the caller, never read from the arguments: the SHA-256 of the bytes in hex when
  // the caller has checked it (a stored attachment), and a probe that answers true once the
  // read must end.
  std::string identity;
  std::function<bool()> stop;

  static tovira::platform::Result<Query> from(const Json& arguments);
};

// One entry of an archive listing.
struct Member {
  std::string name;
  uint64_t size = 0;
  bool supported = false;
};

using SectionReader = std::function<tovira::platform::Result<std::string>(std::size_t)>;

std::string extension(std::string_view name);
bool is_text_kind(std::string_view extension);
bool is_archive_kind(std::string_view extension);
// Whether `document` has a reader for the name (archives inside archives are not read).
bool document_supported(std::string_view name);
// Whether a desktop upload of this name is a kind the reader understands.
bool can_store(std::string_view name);
tovira::platform::Result<std::string> decode_text(std::string_view bytes);
tovira::platform::Result<Json> text_page(std::string_view text, const Query& query);
// {key: page of entries, total, text:"", truncated[, nextOffset]}.
Json list_page(const char* key, Json entries, const Query& query);
tovira::platform::Result<Json> member_index(const std::vector<Member>& members, const Query& query);
// Index mode lists the named sections; read mode pages the text of the chosen one.
tovira::platform::Result<Json> sections(const Query& query, const char* kind, const std::vector<std::string>& names,
                                        const SectionReader& read);
// One file that is not an archive (an upload, or the chosen member of one).
tovira::platform::Result<Json> document(std::string_view name, std::string_view bytes, const Query& query);
// The listing or text page for one stored file, read by the document readers' part (loaded
// on the first read; reader_part.hpp).
tovira::platform::Result<Json> parse(std::string_view name, std::string_view bytes, const Query& query);
// The same, here: what the part runs (reading.cpp, with the readers).
tovira::platform::Result<Json> read_document(std::string_view name, std::string_view bytes, const Query& query);

}  // namespace tovira_app_server::attachments::document

// The `context_archive` tool: the model lists its large tool observations, replaces one
// by a short summary (the full text stays readable through read_tool_output), or stops
// replaying old tool image previews. Only the session's model-facing list changes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::context {

struct ArchiveReply {
  std::string text;
  bool changed = false;  // the stored message list was rewritten
};

tovira::platform::json::Json archive_definition();
bool archivable(const tovira::platform::json::Json& message);
tovira::platform::Result<ArchiveReply> archive(const std::filesystem::path& home, std::string_view session_id,
                                               std::string_view arguments);

}  // namespace tovira_app_server::context

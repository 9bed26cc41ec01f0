// Archive attachments: ZIP (through the checked package reader), TAR, gzip (one file or a
// TAR), 7z and RAR (libarchive). Without a member the regular files with safe names are
// listed; with one, exactly that member is expanded under the 64 MiB cap and read like an
// upload of its own.
#pragma once

#include <string_view>

#include "agent_server/attachments/document.hpp"
#include "agent_server/attachments/package.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::attachments::document::archives {

tovira::platform::Result<Json> zip(std::string_view bytes, const Query& query);
tovira::platform::Result<Json> tar(std::string_view bytes, const Query& query);
tovira::platform::Result<Json> gzip(std::string_view name, std::string_view bytes, const Query& query);
tovira::platform::Result<Json> seven_zip(std::string_view bytes, const Query& query);
tovira::platform::Result<Json> rar(std::string_view bytes, const Query& query);
bool safe_name(std::string_view name);
// Inflates a (multi-member) gzip stream, failing past 64 MiB.
tovira::platform::Result<std::string> gunzip(std::string_view bytes);

}  // namespace tovira_app_server::attachments::document::archives

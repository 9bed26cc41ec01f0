// Support aids: the plain-text diagnostics report (no secret is read for it), the same
// report as a one-entry ZIP archive written atomically, and the live check of the
// configured provider's model catalog: one GET, no redirect followed, no generation
// request, no credential or response body in the answer.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::diagnostics {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

std::string report(std::string_view version, const Json& settings, bool extension_connected);

// One stored ZIP archive with a single Deflate entry.
std::string zip_archive(std::string_view entry_name, std::string_view data);
// Writes the archive with "report.txt" next to the target and renames it into place.
tovira::platform::Result<void> archive(const Path& target, std::string_view report);

// The provider check over the effective settings (`providerId`, `model`). Blocking.
std::string network_check(const std::optional<Path>& database, const Json& settings,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

}  // namespace tovira_desktop::diagnostics

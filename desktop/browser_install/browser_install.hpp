// The Chromium-family browsers the companion extension can be installed into: where their
// executables are found on this machine and how one is opened on its extensions page.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::browser_install {

struct Browser {
  std::string_view id;
  std::string_view name;
  std::string_view extensions_page;
};
const std::vector<Browser>& browsers();

// `home` is the user's home directory (for per-user Flatpak exports), when known.
std::optional<std::filesystem::path> executable(std::string_view id, const std::optional<std::filesystem::path>& home);
// The installed browsers as entries {id, name, isDefault, fromStore}, in table order.
tovira::platform::json::Json installed(const std::optional<std::filesystem::path>& home);
// Starts the browser on its extensions page, detached, with its standard streams on the
// null device; does not wait for it. Blocking only for the start.
tovira::platform::Result<void> open_extensions(std::string_view id, const std::optional<std::filesystem::path>& home);

}  // namespace tovira_desktop::browser_install

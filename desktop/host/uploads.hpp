// Raw-body uploads from the page: the size cap, the JSON byte-array form, the file-name
// header; the attachment itself is staged by the runtime's attachment store.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "desktop/host/host.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop {

inline constexpr std::size_t kUploadLimit = 26'214'400;  // 25 MiB

// The raw bytes, or a JSON array of byte values, within the limit.
tovira::platform::Result<std::string> binary_body(const std::optional<std::string>& raw, const Json* json_body,
                                                  std::size_t limit);
// The value of the first form-urlencoded pair ("" when the piece has no "="); nullopt when
// there is no non-empty piece at all.
std::optional<std::string> form_first_value(std::string_view header);
// Visible ASCII or tab, at most 2048 bytes.
bool header_value_ok(std::string_view value);

// The command body: headers, body, then the store (window check done by the caller).
tovira::platform::Result<Json> desktop_stage_attachment(DesktopHost& host, const std::optional<std::string>& body,
                                                        const std::map<std::string, std::string>& headers);

}  // namespace tovira_desktop

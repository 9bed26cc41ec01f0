/*
 * These checks on outside text are pure functions with no shared state, so their order does not
 * matter; where input is unusable they answer false, nothing or a fixed error text.
 */
#include "agent_server/chat_model/opening.hpp"

#include <array>

#include "agent_server/chat_model/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::chat_model {

namespace text = tovira::platform::text;
using tovira::platform::Result;

bool rejects_stream_options(std::string_view body) {
  std::string lower = text::lossy_utf8(body);
  // Folding by hand touches ASCII letters only, so the result does not depend on the locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  // A refusal word alone is not enough: "unknown model" has no option name and gives false, while
  // "Unrecognized argument: stream_options" gives true.
  if (!has("stream_options") && !has("include_usage")) return false;
  static constexpr std::array<std::string_view, 7> kRefusals = {
      "unsupported", "not supported", "unexpected", "unrecognized", "unknown", "not permitted", "extra_forbidden"};
  for (auto word : kRefusals)
    if (has(word)) return true;
  return false;
}

std::optional<std::string_view> usable_retry_after(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  // The view still points into the caller's header text, which must outlive it.
  return header;
}

Result<std::string> gcloud_token(int exit_status, std::string_view output) {
  auto unusable = [] { return std::unexpected(std::string(texts::kGcloudUnusable)); };
  if (exit_status != 0 || !text::valid_utf8(output)) return unusable();
  std::string_view token = text::trim(output);
  if (token.empty() || token.size() > 8192) return unusable();
  // Trimming removed only the ends, so a blank or line break inside the output, as in a two-line
  // message, is refused here.
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7E) return unusable();
  return std::string(token);
}

bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace tovira_app_server::chat_model

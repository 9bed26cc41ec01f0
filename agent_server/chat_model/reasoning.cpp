#include "agent_server/chat_model/reasoning.hpp"

#include <array>

#include "agent_server/chat_model/texts.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model::reasoning {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

constexpr std::array<std::string_view, 4> kPlain = {"low", "medium", "high", "none"};
constexpr std::array<std::string_view, 4> kExtended = {"minimal", "xhigh", "max", "ultra"};

template <std::size_t N>
bool in(std::string_view v, const std::array<std::string_view, N>& set) {
  for (auto s : set)
    if (s == v) return true;
  return false;
}

bool listed(std::string_view list, std::string_view effort) {
  std::size_t start = 0;
  while (true) {
    auto comma = list.find(',', start);
    if (list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start) == effort)
      return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool protocol_allows(std::string_view protocol, std::string_view effort) {
  if (protocol.empty() || protocol == "chat-completions" || protocol == "responses") return true;
  if (protocol == "anthropic-messages") return effort == "xhigh" || effort == "max";
  if (protocol == "gemini") return effort == "minimal";
  return false;
}

}  // namespace

Result<std::optional<std::string>> wire_effort(const Json& spec, std::string_view effort, bool explicit_choice) {
  if (effort.empty()) return std::nullopt;
  bool plain = in(effort, kPlain);
  if (!plain && !in(effort, kExtended)) return std::unexpected(texts::fill(texts::kUnknownEffort, effort));

  const Json* caps = json::get(spec, "capabilities");
  std::optional<std::string_view> capability = caps ? json::get_str(*caps, "reasoning") : std::nullopt;
  std::optional<std::string_view> list = caps ? json::get_str(*caps, "reasoningEfforts") : std::nullopt;
  if (list && list->empty()) list.reset();
  std::string_view protocol = json::get_str(spec, "apiProtocol").value_or("");
  bool is_listed = !list || listed(*list, effort);

  if (explicit_choice) {
    if (capability == std::optional<std::string_view>("unsupported") || !is_listed)
      return std::unexpected(texts::fill(texts::kEffortRefused, effort));
  } else {
    if (capability != std::optional<std::string_view>("supported") || !is_listed || (protocol == "gemini" && !list))
      return std::nullopt;
  }
  if (plain) return std::string(effort);
  if (list && protocol_allows(protocol, effort)) return std::string(effort);
  if (explicit_choice) return std::unexpected(std::string(texts::kEffortUndeclared));
  return std::nullopt;
}

}  // namespace tovira_app_server::chat_model::reasoning

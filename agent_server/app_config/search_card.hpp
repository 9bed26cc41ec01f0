// The search engine card: `app_configure` proposals of the category "search" become cards
// over the search engine store, and a confirmed card is tested with a live search before
// it may enable an engine. The API key is typed on the card alone; the model never sees it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/app_config/app_config.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::app_config::search_card {

// The `app_config_list` text: [{id (decimal text), name, provider, enabled, apiKeySet}].
tovira::platform::Result<std::string> list(const std::filesystem::path& database);
tovira::platform::Result<Json> prepare(const std::filesystem::path& database, std::string_view operation,
                                       const std::optional<std::string>& target, const Json& values,
                                       std::string_view session_id, std::string_view turn_id, int64_t now_ms);
// Whether the pending card `id` of "configuration/respond" params is a search card.
bool owns(const Cards& cards, const Json& params);
// The page's answer to a search card: the result text, or the failure. A refusal is the
// page's to mend; an internal failure (no search store) is the application's.
struct Failure {
  bool internal = false;
  std::string message;
};
tovira::platform::async::Task<std::expected<std::string, Failure>> respond(std::shared_ptr<const Cards> cards,
                                                                           tovira::platform::async::Runtime* pool,
                                                                           Json params);

}  // namespace tovira_app_server::app_config::search_card

// The session search scan: titles and working directories first, then each session's
// stored messages until one matches, case-folded substring matching, at most 50 results,
// provisional batches of at most 10, and cancellation through the search's token.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/session_store/store.hpp"
#include "platform/async/cancel.hpp"

namespace tovira_app_server::session_store::search {

using tovira::platform::async::CancellationToken;
using Batch = std::function<void(std::vector<SessionSummary>)>;

inline constexpr std::size_t kMaxResults = 50;
inline constexpr std::size_t kBatchSize = 10;

// The interrupted error (SQLITE_INTERRUPT, no text) once the token is cancelled.
DbResult<void> check_cancelled(const CancellationToken& token);

// The snippet and item identifier of one stored message that holds the folded query.
struct Hit {
  std::string snippet;
  std::string item_id;
};
// `message` is the stored record as JSON; none when it does not match or cannot be read.
std::optional<Hit> hit(const Json& message, std::string_view folded_query, std::size_t position);

DbResult<std::vector<SessionSummary>> search_sessions(const Path& home, std::string_view keyword,
                                                      const CancellationToken& token, const Batch* on_batch);

}  // namespace tovira_app_server::session_store::search

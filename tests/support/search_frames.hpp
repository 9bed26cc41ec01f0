// Session searches driven by hand, for the tests and benches that hold a search between its
// registration and its answer: a "session/search" frame taken as the runtime's row takes it,
// and its answer as the row's reply.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "agent_server/rpc/rpc.hpp"
#include "agent_server/session_search/searches.hpp"
#include "platform/async/runtime.hpp"

namespace tovira::testing {

// None when the frame is no well-formed "session/search" request; params that do not fit
// give a search refused with the row's error.
inline std::optional<tovira_app_server::session_search::Accepted> take_search_frame(
    tovira_app_server::session_search::Searches& searches, const std::filesystem::path& home, std::string_view frame,
    tovira_app_server::session_search::EventSink events) {
  namespace ss = tovira_app_server::session_search;
  namespace rpc = tovira_app_server::rpc;
  rpc::Frame decoded = rpc::decode(frame);
  if (decoded.kind != rpc::FrameKind::Request || decoded.request->method != "session/search") return std::nullopt;
  auto params = ss::SearchParams::from_json(decoded.request->params);
  if (!params) return ss::Accepted{"", "", std::unexpected(params.error()), home, std::move(events)};
  return ss::accept(searches, home, std::move(*params), std::move(events));
}

// The search's reply envelope, with the id the frames of the tests give (2).
inline tovira::platform::async::Task<tovira_app_server::rpc::Json> answer_search(
    tovira_app_server::session_search::Accepted accepted, tovira::platform::async::Runtime& executor) {
  auto answer = co_await tovira_app_server::session_search::answer(std::move(accepted), executor);
  co_return tovira_app_server::rpc::answer_envelope(tovira_app_server::rpc::Json(2), std::move(answer));
}

}  // namespace tovira::testing

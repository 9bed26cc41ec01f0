#include "agent_server/mcp/connection.hpp"

#include <unordered_set>

#include "agent_server/mcp/texts.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"

namespace tovira_app_server::mcp {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using tovira::platform::Result;

async::Task<Result<std::vector<Json>>> list_tools(Session& session, Bearer* bearer) {
  std::vector<Json> tools;
  std::unordered_set<std::string> names, cursors;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < kMaxListPages; ++page) {
    std::optional<Json> params;
    if (cursor) {
      params = Json::object();
      (*params)["cursor"] = *cursor;
    }
    auto answer = co_await session.request("tools/list", std::move(params));
    if (!answer || !answer->is_object()) {
      if (!answer && answer.error().kind == RpcError::Kind::AuthRequired && bearer) bearer->reject();
      co_return std::unexpected(std::string(texts::kListFailed));
    }
    const Json* listed = json::get(*answer, "tools");
    if (!listed || !listed->is_array()) co_return std::unexpected(std::string(texts::kListFailed));
    if (tools.size() + listed->size() > kMaxTools) co_return std::unexpected(std::string(texts::kListTooMany));
    for (const Json& tool : *listed) {
      auto name = json::get_str(tool, "name");
      if (!name) co_return std::unexpected(std::string(texts::kListFailed));
      if (!names.insert(std::string(*name)).second) co_return std::unexpected(std::string(texts::kListDuplicate));
      tools.push_back(tool);
    }
    const Json* next = json::get(*answer, "nextCursor");
    if (!next || next->is_null()) co_return tools;
    if (!next->is_string()) co_return std::unexpected(std::string(texts::kListFailed));
    std::string text = next->get<std::string>();
    if (!cursors.insert(text).second) co_return std::unexpected(std::string(texts::kListPaging));
    cursor = std::move(text);
  }
  co_return std::unexpected(std::string(texts::kListPaging));
}

namespace {

using Opened = Result<std::pair<std::shared_ptr<Session>, Catalog>>;

async::Task<Opened> connect_and_list(async::Runtime& rt, Server server, std::shared_ptr<Bearer> bearer,
                                     std::optional<std::filesystem::path> extra_ca_file) {
  HttpAccess access;
  if (bearer) access.bearer_token = bearer->access_token();
  access.extra_ca_file = std::move(extra_ca_file);
  auto started = co_await Session::start(rt, server, std::move(access));
  if (!started) {
    if (bearer && started.error() == texts::kAuthRequired) bearer->reject();
    co_return std::unexpected(started.error());
  }
  std::shared_ptr<Session> session = std::move(*started);
  Catalog catalog;
  catalog.generation = session->generation();
  if (session->declares_tools()) {
    auto tools = co_await list_tools(*session, bearer.get());
    // Dropping the session closes it; a server dropped meanwhile for what it sent says so.
    if (!tools) {
      if (auto reason = session->drop_reason()) co_return std::unexpected(std::move(*reason));
      co_return std::unexpected(tools.error());
    }
    catalog.tools = std::move(*tools);
  }
  catalog.listed_at = Clock::now();
  co_return std::make_pair(std::move(session), std::move(catalog));
}

async::Task<Result<std::shared_ptr<Connection>>> open_within(async::Runtime& rt, Server server, Reach reach) {
  BearerSource* oauth = reach.oauth;
  std::shared_ptr<Bearer> bearer;
  bool uses_oauth = server.oauth && server.transport == Transport::Http;
  if (uses_oauth) {
    if (!oauth) co_return std::unexpected(std::string(texts::kAuthRequired));
    auto got = co_await oauth->bearer(server.url);
    if (!got) co_return std::unexpected(got.error());
    bearer = std::move(*got);
  }
  auto opened = co_await connect_and_list(rt, server, bearer, reach.extra_ca_file);
  if (!opened && bearer && !bearer->is_current()) {
    auto again = co_await oauth->bearer(server.url);
    if (!again) co_return std::unexpected(again.error());
    bearer = std::move(*again);
    opened = co_await connect_and_list(rt, server, bearer, reach.extra_ca_file);
  }
  if (!opened) co_return std::unexpected(opened.error());
  std::optional<std::string> token;
  if (bearer) token = bearer->access_token();
  Redactor redactor = Redactor::for_server(server, token);
  co_return std::make_shared<Connection>(std::move(opened->first), std::move(opened->second), std::move(bearer),
                                         std::move(redactor));
}

}  // namespace

async::Task<Result<std::shared_ptr<Connection>>> Connection::open(async::Runtime& rt, const Server& server,
                                                                  Reach reach) {
  auto opening = open_within(rt, server, std::move(reach));
  auto bounded = co_await async::with_deadline(std::move(opening), async::deadline_after(kOpenTimeout));
  if (!bounded.is_done()) co_return std::unexpected(std::string(texts::kStartTimedOut));
  co_return std::move(bounded).value();
}

std::pair<std::uint64_t, std::vector<Json>> Connection::catalog() const {
  std::lock_guard lock(mutex_);
  return {catalog_.generation, catalog_.tools};
}

bool Connection::is_closed() const {
  if (!session_->running()) return true;
  if (bearer_ && !bearer_->is_current()) return true;
  return false;
}

bool Connection::needs_refresh() const {
  if (is_closed()) return true;
  if (!session_->declares_tools()) return false;
  std::uint64_t now_generation = generation();
  auto now = Clock::now();
  std::lock_guard lock(mutex_);
  if (catalog_.retry_mark && catalog_.retry_mark->first == now_generation && now < catalog_.retry_mark->second)
    return false;
  if (catalog_.generation == now_generation) return now - catalog_.listed_at >= kRelistAge;
  return true;
}

async::Task<Result<void>> Connection::refresh() {
  if (is_closed()) co_return std::unexpected(drop_reason().value_or(texts::kConnectionClosed));
  std::uint64_t g = generation();
  {
    std::lock_guard lock(mutex_);
    catalog_.retry_mark = std::make_pair(g, Clock::now() + kRetryDelay);
  }
  auto tools = co_await list_tools(*session_, bearer_.get());
  if (!tools) co_return std::unexpected(tools.error());
  std::lock_guard lock(mutex_);
  catalog_.tools = std::move(*tools);
  catalog_.listed_at = Clock::now();
  catalog_.retry_mark.reset();
  catalog_.generation = g;
  co_return Result<void>();
}

}  // namespace tovira_app_server::mcp

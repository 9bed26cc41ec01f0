#include "agent_server/session_search/searches.hpp"

#include <condition_variable>
#include <thread>

#include "agent_server/rpc/rpc.hpp"
#include "agent_server/session_store/search.hpp"
#include "platform/crypto/crypto.hpp"

namespace tovira_app_server::session_search {

namespace json = tovira::platform::json;
namespace store_search = session_store::search;

namespace {

std::string key_for(std::string_view request_id) {
  if (request_id.empty()) return "anonymous:" + tovira::platform::crypto::uuid_v4_hyphenated();
  return "request:" + std::string(request_id);
}

// What the scanning thread hands back to the waiting one.
struct Outcome {
  std::mutex lock;
  std::condition_variable cv;
  bool finished = false;
  bool cancelled = false;
  std::optional<std::vector<session_store::SessionSummary>> sessions;
};

}  // namespace

Search::Search(std::string key, std::shared_ptr<State> state, CancellationToken token)
    : key_(std::move(key)), state_(std::move(state)), token_(std::move(token)) {}

Search::~Search() {
  if (state_) drop();
}

void Search::drop() {
  if (dropped_) return;
  dropped_ = true;
  token_.cancel();
  std::lock_guard lock(state_->lock);
  // Only this search's own entry: a newer search under the same key keeps its place.
  if (auto it = state_->running.find(key_); it != state_->running.end() && it->second == token_)
    state_->running.erase(it);
}

std::expected<Json, Failure> Search::run(const std::filesystem::path& home, std::string_view request_id,
                                         std::string_view keyword, const EventSink& events) {
  auto outcome = std::make_shared<Outcome>();
  auto wake = token_.on_cancel([outcome] {
    std::lock_guard lock(outcome->lock);
    outcome->cancelled = true;
    outcome->cv.notify_all();
  });
  CancellationToken token = token_;
  std::optional<store_search::Batch> batch;
  if (!request_id.empty())
    batch = [token, events, request_id = std::string(request_id),
             keyword = std::string(keyword)](std::vector<session_store::SessionSummary> found) {
      if (token.is_cancelled() || !events) return;
      Json params = Json::object();
      params["requestId"] = request_id;
      params["keyword"] = keyword;
      params["sessions"] = session_store::to_json(found);
      Json note = Json::object();
      note["jsonrpc"] = "2.0";
      note["method"] = "session/searchPartial";
      note["params"] = std::move(params);
      events(note);
    };
  Clock::duration limit = state_->time_limit;
  // The scan keeps copies of everything it uses, so a search answered early can leave it
  // to stop at its next check.
  std::thread([outcome, home, keyword = std::string(keyword), token, batch = std::move(batch)] {
    auto got = store_search::search_sessions(home, keyword, token, batch ? &*batch : nullptr);
    std::lock_guard lock(outcome->lock);
    outcome->finished = true;
    if (got) outcome->sessions = std::move(*got);
    outcome->cv.notify_all();
  }).detach();
  std::unique_lock lock(outcome->lock);
  auto deadline = Clock::now() + limit;
  bool timed_out = false;
  while (true) {
    if (outcome->cancelled || token_.is_cancelled()) break;
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    if (outcome->finished) break;
    outcome->cv.wait_until(lock, deadline);
  }
  std::expected<Json, Failure> answer;
  if (!timed_out && (outcome->cancelled || token_.is_cancelled()))
    answer = std::unexpected(Failure{-32603, texts::kCancelled});
  else if (timed_out)
    answer = std::unexpected(Failure{-32603, texts::kTimedOut});
  else if (!outcome->sessions)
    answer = std::unexpected(Failure{-32603, texts::kFailed});
  else
    answer = Json::object({{"sessions", session_store::to_json(*outcome->sessions)}});
  lock.unlock();
  drop();
  return answer;
}

std::expected<Search, Failure> Searches::register_search(std::string_view request_id) {
  std::string key = key_for(request_id);
  std::lock_guard lock(state_->lock);
  if (state_->closed) return std::unexpected(Failure{-32602, texts::kCancelled});
  if (auto it = state_->early_cancels.find(key); it != state_->early_cancels.end()) {
    bool live = it->second > state_->now();
    state_->early_cancels.erase(it);
    if (live) return std::unexpected(Failure{-32602, texts::kCancelled});
  }
  if (state_->running.size() >= kMaxRunning && !state_->running.contains(key))
    return std::unexpected(Failure{-32602, texts::kTooMany});
  CancellationToken token;
  auto [it, inserted] = state_->running.try_emplace(key, token);
  if (!inserted) {
    it->second.cancel();
    it->second = token;
  }
  return Search(std::move(key), state_, token);
}

void Searches::cancel(std::string_view request_id) {
  std::string key = "request:" + std::string(request_id);
  std::lock_guard lock(state_->lock);
  if (auto it = state_->running.find(key); it != state_->running.end()) {
    it->second.cancel();
    return;
  }
  auto now = state_->now();
  std::erase_if(state_->early_cancels, [&](const auto& entry) { return entry.second <= now; });
  if (state_->early_cancels.size() < kMaxEarlyCancels || state_->early_cancels.contains(key))
    state_->early_cancels[key] = now + kEarlyCancelLifetime;
}

void Searches::close() {
  std::lock_guard lock(state_->lock);
  state_->closed = true;
  for (auto& [_, token] : state_->running) token.cancel();
  state_->running.clear();
  state_->early_cancels.clear();
}

Json Accepted::answer() {
  if (!search) return rpc::failure(id, search.error().code, search.error().message);
  auto out = search->run(home, request_id, keyword, events);
  if (!out) return rpc::failure(id, out.error().code, out.error().message);
  return rpc::reply(id, std::move(*out));
}

std::optional<Accepted> take_frame(Searches& searches, const std::filesystem::path& home, std::string_view frame,
                                   EventSink events) {
  auto parsed = json::parse(frame);
  if (!parsed || json::get_str(*parsed, "method") != "session/search") return std::nullopt;
  const Json* id = json::get(*parsed, "id");
  if (!id || !rpc::valid_request_id(*id)) return std::nullopt;
  static const Json empty = Json::object();
  const Json* params_ptr = json::get(*parsed, "params");
  const Json& params = params_ptr ? *params_ptr : empty;
  auto refuse = [&](const char* message) {
    return Accepted{*id, "", "", std::unexpected(Failure{-32602, message}), home, std::move(events)};
  };
  std::string request_id, keyword;
  if (const Json* r = json::get(params, "requestId"); r && !r->is_null()) {
    if (!r->is_string() || r->get_ref<const std::string&>().size() > 128) return refuse(texts::kBadParams);
    request_id = r->get<std::string>();
  }
  if (const Json* k = json::get(params, "keyword"); k && !k->is_null()) {
    if (!k->is_string() || k->get_ref<const std::string&>().size() > 1024) return refuse(texts::kBadParams);
    keyword = k->get<std::string>();
  }
  auto search = searches.register_search(request_id);
  return Accepted{*id, std::move(request_id), std::move(keyword), std::move(search), home, std::move(events)};
}

std::expected<Json, std::string> cancel_request(Searches& searches, const Json& params) {
  auto r = json::get_str(params, "requestId");
  if (!r || r->empty() || r->size() > 128) return std::unexpected(std::string(texts::kBadRequestId));
  searches.cancel(*r);
  return Json::object({{"cancelled", true}});
}

}  // namespace tovira_app_server::session_search

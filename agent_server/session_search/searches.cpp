/*
 * Registers session searches under a key, runs each scan on a pool thread and turns its end into
 * one answer. A search is registered on acceptance and awaited later, so a cancel arriving in
 * between already finds it. The registry and its searches share one State behind a mutex, and a
 * cancellation token links an entry there to the scan it stops. Leaving the run or destroying the
 * search cancels that token and removes the entry.
 */
#include "agent_server/session_search/searches.hpp"

#include "agent_server/rpc/rpc.hpp"
#include "agent_server/session_store/search.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/crypto/crypto.hpp"

namespace tovira_app_server::session_search {

namespace json = tovira::platform::json;
namespace store_search = session_store::search;

namespace {

// The prefixes keep both kinds of key apart: a client's id "anonymous:x" becomes
// "request:anonymous:x". A fresh UUID per empty id keeps unnamed searches from replacing one
// another.
std::string key_for(std::string_view request_id) {
  if (request_id.empty()) return "anonymous:" + tovira::platform::crypto::uuid_v4_hyphenated();
  return "request:" + std::string(request_id);
}

// The scan, run on the pool for long jobs. It owns copies of everything it uses, so a search
// answered early can leave it to stop at its next check. None when it failed or was stopped.
std::optional<std::vector<session_store::SessionSummary>> scan(std::filesystem::path home, std::string keyword,
                                                               CancellationToken token,
                                                               std::optional<store_search::Batch> batch) {
  // The pointer goes to this call's own parameter, which outlives the scan. Without a batch it is
  // null and nothing is streamed.
  auto got = store_search::search_sessions(home, keyword, token, batch ? &*batch : nullptr);
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace

Search::Search(std::string key, std::shared_ptr<State> state, CancellationToken token)
    : key_(std::move(key)), state_(std::move(state)), token_(std::move(token)) {}

// A moved-from search has a null state_, so only the object that holds the registration ends it.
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

tovira::platform::async::Task<std::expected<Json, Failure>> Search::run(tovira::platform::async::Runtime& executor,
                                                                        std::filesystem::path home,
                                                                        std::string request_id, std::string keyword,
                                                                        EventSink events) {
  namespace async = tovira::platform::async;
  // The callback and the scan get copies, since either may still be running after this object is
  // gone.
  CancellationToken token = token_;
  std::optional<store_search::Batch> batch;
  // Partial results are told apart by request id, so a search without one streams none.
  if (!request_id.empty())
    batch = [token, events, request_id, keyword](std::vector<session_store::SessionSummary> found) {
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
  // Taken before the scan is queued, so time spent waiting for a pool thread counts against the
  // limit.
  auto deadline = Clock::now() + state_->time_limit;
  // The callback above has to be built first: it copies the keyword that is moved away here.
  auto work = executor.spawn_long_blocking(&scan, std::move(home), std::move(keyword), token, std::move(batch));
  auto outcome = co_await async::select(token_, std::move(work), deadline);
  // Whenever the wait ends, cancellation is looked at first, then the time limit, then the
  // scan's result.
  std::expected<Json, Failure> answer;
  // The token is asked again because a cancel can land just as the scan ends. A stopped scan also
  // yields none, which would otherwise read as kFailed.
  if (outcome.is_cancelled() || token_.is_cancelled())
    answer = std::unexpected(rpc::Error::internal(texts::kCancelled));
  else if (outcome.is_timed_out() || Clock::now() >= deadline)
    answer = std::unexpected(rpc::Error::internal(texts::kTimedOut));
  else if (!outcome.value())
    answer = std::unexpected(rpc::Error::internal(texts::kFailed));
  else
    answer = Json::object({{"sessions", session_store::to_json(*outcome.value())}});
  // Stops a scan still running and silences its callback before the answer goes out.
  drop();
  co_return answer;
}

std::expected<Search, Failure> Searches::register_search(std::string_view request_id) {
  std::string key = key_for(request_id);
  std::lock_guard lock(state_->lock);
  if (state_->closed) return std::unexpected(rpc::Error::invalid_params(texts::kCancelled));
  if (auto it = state_->early_cancels.find(key); it != state_->early_cancels.end()) {
    // With a lifetime of 30 s, a cancel at second 0 refuses a search at second 29 but not one at
    // second 30.
    bool live = it->second > state_->now();
    // Erased whether live or expired, so one early cancel refuses at most one search.
    state_->early_cancels.erase(it);
    if (live) return std::unexpected(rpc::Error::invalid_params(texts::kCancelled));
  }
  // Replacing an entry doesn't grow the map: with 128 running, a new key is refused while a
  // repeated one still goes on.
  if (state_->running.size() >= kMaxRunning && !state_->running.contains(key))
    return std::unexpected(rpc::Error::invalid_params(texts::kTooMany));
  CancellationToken token;
  auto [it, inserted] = state_->running.try_emplace(key, token);
  if (!inserted) {
    // The newer search takes the place of the older, whose drop() then finds a different token and
    // leaves the entry alone.
    it->second.cancel();
    it->second = token;
  }
  // The temporary dies with the lock still held. Its state_ was emptied by the move, so its
  // destructor skips drop(), which would lock the same mutex again.
  return Search(std::move(key), state_, token);
}

void Searches::cancel(std::string_view request_id) {
  std::string key = "request:" + std::string(request_id);
  std::lock_guard lock(state_->lock);
  if (auto it = state_->running.find(key); it != state_->running.end()) {
    it->second.cancel();
    // Nothing is noted for later here, or the next search under this id would be refused.
    return;
  }
  auto now = state_->now();
  // Expired entries go first to make room. If 128 live ones remain, a cancel for a new key is not
  // remembered.
  std::erase_if(state_->early_cancels, [&](const auto& entry) { return entry.second <= now; });
  if (state_->early_cancels.size() < kMaxEarlyCancels || state_->early_cancels.contains(key))
    state_->early_cancels[key] = now + kEarlyCancelLifetime;
}

void Searches::close() {
  std::lock_guard lock(state_->lock);
  state_->closed = true;
  for (auto& [_, token] : state_->running) token.cancel();
  // Searches still unwinding keep State alive through their shared pointer, and their drop() copes
  // with a missing entry.
  state_->running.clear();
  state_->early_cancels.clear();
}

// Takes `accepted` by value so that the search lives in this coroutine's frame while run() is
// suspended on it.
tovira::platform::async::Task<rpc::Answer<Json>> answer(Accepted accepted, tovira::platform::async::Runtime& executor) {
  if (!accepted.search) co_return std::unexpected(accepted.search.error());
  auto out = co_await accepted.search->run(executor, std::move(accepted.home), std::move(accepted.request_id),
                                           std::move(accepted.keyword), std::move(accepted.events));
  if (!out) co_return std::unexpected(out.error());
  co_return std::move(*out);
}

rpc::Answer<SearchParams> SearchParams::from_json(const Json& params) {
  auto text = [&params](std::string_view key, std::size_t limit, std::string& out) {
    const Json* v = json::get(params, key);
    if (!v || v->is_null()) return true;
    // The limit counts bytes, not characters: at three UTF-8 bytes each, 341 Chinese characters
    // fit into 1024.
    if (!v->is_string() || v->get_ref<const std::string&>().size() > limit) return false;
    out = v->get<std::string>();
    return true;
  };
  SearchParams p;
  if (!text("requestId", 128, p.request_id) || !text("keyword", 1024, p.keyword))
    return std::unexpected(rpc::Error::invalid_params(texts::kBadParams));
  return p;
}

Accepted accept(Searches& searches, const std::filesystem::path& home, SearchParams params, EventSink events) {
  // Must come before the moves below, as it reads the request id.
  auto search = searches.register_search(params.request_id);
  return Accepted{std::move(params.request_id), std::move(params.keyword), std::move(search), home, std::move(events)};
}

rpc::Answer<CancelParams> CancelParams::from_json(const Json& params) {
  auto r = json::get_str(params, "requestId");
  // An empty id is refused here, though a search may have one: no cancel could reach that search.
  if (!r || r->empty() || r->size() > 128) return std::unexpected(rpc::Error::invalid_params(texts::kBadRequestId));
  return CancelParams{std::string(*r)};
}

// The reply is the same whether a search was running, the cancel was kept for later or it was not
// remembered.
CancelReply cancel_request(Searches& searches, const CancelParams& params) {
  searches.cancel(params.request_id);
  return CancelReply{};
}

}  // namespace tovira_app_server::session_search

// The longer page operations of an extension session: waiting for or verifying a condition,
// going one entry back in the tab's history, and batches of element steps. Each runs while
// the action holds the session's tab mutex.
#include "desktop/browser/extension/session_helpers.hpp"
#include "desktop/browser/extension_texts.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::browser::extension::sessions {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace wf = tovira_app_server::browser::workflow;
using namespace helpers;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kPoll{100};
constexpr std::chrono::milliseconds kBackLimit{22000};
constexpr std::chrono::milliseconds kReadyLimit{1200};
constexpr std::size_t kMatchChars = 560;

// What a page result says of a condition or a readiness probe.
struct Observed {
  std::optional<std::string> error;
  std::optional<std::string> match;
};

Observed observed(const Json& result) {
  if (auto error = json::get_str(result, "error")) return {std::string(*error), std::nullopt};
  if (auto match = json::get_str(result, "match"))
    return {std::nullopt, std::string(text::take_chars(*match, kMatchChars))};
  return {};
}

// Sleeps up to 100 ms while the deadline lies ahead; false once it has passed.
async::Task<bool> wait_until(Clock::time_point deadline) {
  auto now = Clock::now();
  if (now >= deadline) co_return false;
  co_await async::sleep(std::min<Clock::duration>(deadline - now, kPoll));
  co_return true;
}

// One attempt of a check: a match, nothing yet, or a failure.
struct Attempt {
  std::optional<std::string> error;
  std::optional<std::string> match;
};

async::Task<Attempt> attempt(Session& session, std::uint64_t tab, std::string_view script, const Json& request) {
  auto got = co_await session.peer.request("tabs.get", object_with("tabId", tab));
  if (!got) co_return Attempt{got.error().message, std::nullopt};
  if (auto status = json::get_str(*got, "status"); !status || *status != "complete") co_return Attempt{};
  auto address = tab_url(*got);
  if (!address) co_return Attempt{address.error().message, std::nullopt};
  auto document = co_await session.document(tab, *address);
  if (!document) co_return Attempt{document.error().message, std::nullopt};
  auto result = co_await session.evaluate(*document, script, request);
  if (result) {
    auto seen = observed(*result);
    co_return Attempt{seen.error, seen.match};
  }
  // A page that moved on while it was evaluated is not there yet; one that stayed failed.
  auto again = co_await session.peer.request("tabs.get", object_with("tabId", tab));
  if (!again) co_return Attempt{again.error().message, std::nullopt};
  auto now = tab_url(*again);
  if (!now) co_return Attempt{now.error().message, std::nullopt};
  if (now->href() == document->url.href()) co_return Attempt{result.error().message, std::nullopt};
  co_return Attempt{};
}

std::optional<std::string> selector_of(const wf::Condition& condition) {
  if (auto* v = std::get_if<wf::condition::Visible>(&condition.kind)) return v->selector;
  if (auto* e = std::get_if<wf::condition::Enabled>(&condition.kind)) return e->selector;
  if (auto* t = std::get_if<wf::condition::TextContains>(&condition.kind)) return t->selector;
  return std::nullopt;
}

std::string number(std::size_t n) { return std::to_string(n); }

}  // namespace

async::Task<Text> Sessions::check(std::shared_ptr<Session> session, std::uint64_t tab, std::uint64_t first,
                                  wf::Condition condition) {
  auto script = page_script();
  if (!script) co_return fail(texts::kUnsupported);
  Json request = script->condition_request(condition);
  auto deadline = Clock::now() + condition.timeout;
  std::optional<std::string> matched;
  for (;;) {
    auto one = co_await async::with_deadline(attempt(*session, tab, script->script, request), deadline);
    if (!one.is_done()) break;
    if (one.value().error) co_return std::unexpected(*one.value().error);
    if (one.value().match) {
      matched = one.value().match;
      break;
    }
    bool more = co_await wait_until(deadline);
    if (!more) break;
  }
  auto page = co_await read(session, tab, snapshot_request(first));
  if (!page) co_return page;
  co_return script->verification_result(std::move(matched), *page);
}

async::Task<Text> Sessions::back(std::shared_ptr<Session> session, std::uint64_t tab, std::uint64_t first) {
  auto current = co_await session->tab_url(tab);
  if (!current) co_return std::unexpected(current.error());
  auto history = co_await session->cdp(tab, "Page.getNavigationHistory", Json::object());
  if (!history) co_return std::unexpected(history.error());
  const Json* index_value = json::get(*history, "currentIndex");
  auto index = index_value ? json::as_u64(*index_value) : std::nullopt;
  if (!index || *index == 0) co_return fail(texts::kNoPreviousPage);
  std::uint64_t target = *index - 1;
  const Json* entries = json::get(*history, "entries");
  if (!entries || !entries->is_array() || entries->size() <= target) co_return fail(texts::kNoPreviousPage);
  const Json& entry = (*entries)[target];
  const Json* id_value = json::get(entry, "id");
  auto id = id_value ? json::as_i64(*id_value) : std::nullopt;
  if (!id) co_return fail(texts::kNoPreviousPage);
  auto address = tab_url(entry);
  if (!address) co_return std::unexpected(address.error());
  auto moved = co_await session->cdp(tab, "Page.navigateToHistoryEntry", object_with("entryId", *id));
  if (!moved) co_return std::unexpected(moved.error());
  auto deadline = Clock::now() + kBackLimit;
  for (;;) {
    auto got = co_await session->peer.request("tabs.get", object_with("tabId", tab));
    if (!got) co_return std::unexpected(got.error());
    if (auto status = json::get_str(*got, "status"); status && *status == "complete") {
      auto now = co_await session->cdp(tab, "Page.getNavigationHistory", Json::object());
      if (!now) co_return std::unexpected(now.error());
      const Json* at = json::get(*now, "currentIndex");
      const Json* list = json::get(*now, "entries");
      if (at && json::as_u64(*at) == target && list && list->is_array() && list->size() > target) {
        const Json& there = (*list)[target];
        const Json* there_id = json::get(there, "id");
        if (there_id && json::as_i64(*there_id) == id) {
          auto there_address = tab_url(there);
          if (!there_address) co_return std::unexpected(there_address.error());
          if (there_address->href() == address->href())
            co_return co_await read_at(session, tab, *address, snapshot_request(first));
        }
      }
    }
    if (session->stop.is_cancelled()) co_return fail(texts::kSessionStopped);
    if (Clock::now() >= deadline) co_return fail(texts::kBackNotConfirmed);
    co_await async::sleep(kPoll);
  }
}

async::Task<Text> Sessions::batch(std::shared_ptr<Session> session, std::uint64_t tab, std::uint64_t first,
                                  std::vector<wf::Step> steps, std::optional<wf::Condition> expect) {
  auto script = page_script();
  if (!script) co_return fail(texts::kUnsupported);
  auto address = co_await session->tab_url(tab);
  if (!address) co_return std::unexpected(address.error());
  auto document = co_await session->document(tab, *address);
  if (!document) co_return std::unexpected(document.error());
  auto apply = [&](Json request) -> async::Task<std::optional<std::string>> {
    auto result = co_await session->evaluate(*document, script->script, request);
    if (!result) co_return result.error().message;
    const Json* ok = json::get(*result, "ok");
    if (ok && ok->is_boolean() && ok->get<bool>()) co_return std::nullopt;
    if (auto error = json::get_str(*result, "error")) co_return std::string(*error);
    co_return std::string(texts::kActionUnconfirmed);
  };
  if (expect)
    if (auto selector = selector_of(*expect)) {
      Json validate = Json::object();
      validate["kind"] = "validate";
      validate["selector"] = *selector;
      auto refused = co_await apply(std::move(validate));
      if (refused) co_return std::unexpected(*refused);
    }
  std::size_t n = steps.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<std::string> stopped;
    // The step's element must be operable first.
    auto ready_by = Clock::now() + kReadyLimit;
    Json probe = Json::object();
    probe["kind"] = "ready";
    probe["index"] = steps[i].index;
    for (;;) {
      auto one = co_await async::with_deadline(session->evaluate(*document, script->script, probe), ready_by);
      if (!one.is_done()) {
        stopped = texts::kControlNotReady;
        break;
      }
      if (!one.value()) {
        stopped = one.value().error().message;
        break;
      }
      auto seen = observed(*one.value());
      if (seen.error) {
        stopped = seen.error;
        break;
      }
      if (seen.match) break;
      bool more = co_await wait_until(ready_by);
      if (!more) {
        stopped = texts::kControlNotReady;
        break;
      }
    }
    if (!stopped) stopped = co_await apply(script->element_request(steps[i].index, steps[i].action, i + 1 < n));
    if (stopped) {
      auto page = co_await read(session, tab, snapshot_request(first));
      std::string shown = page ? *page : std::string();
      co_return std::unexpected(text::fill(texts::kBatchStopped, {number(i + 1), number(i), *stopped, shown}));
    }
  }
  auto settled = co_await session->wait_after_action(tab);
  if (!settled) co_return std::unexpected(text::fill(texts::kBatchUnchecked, {number(n), settled.error().message}));
  Text outcome = std::unexpected(std::string());
  if (expect)
    outcome = co_await check(session, tab, first, *expect);
  else
    outcome = co_await read(session, tab, snapshot_request(first));
  if (!outcome) co_return std::unexpected(text::fill(texts::kBatchUnchecked, {number(n), outcome.error().message}));
  co_return text::fill(texts::kBatchDone, {number(n), *outcome});
}

}  // namespace tovira_desktop::browser::extension::sessions

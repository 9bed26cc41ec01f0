// The calling side of extension requests: queue without waiting (a full queue is an
// immediate failure, never a stalled caller), then wait for the answer, the peer's end or
// the operation's time limit, in that order of precedence.
#include "desktop/browser/extension_texts.hpp"
#include "desktop/browser/extension/bridge.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "agent_server/browser/browser.hpp"
#include "platform/url/url.hpp"

namespace tovira_desktop::browser::extension {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace url = tovira::platform::url;

namespace {

constexpr std::size_t kMaxTabs = 64;
constexpr std::size_t kMaxTabUrlBytes = 2048;
constexpr std::size_t kMaxTitleChars = 300;

}  // namespace

async::Task<Reply> Peer::request(std::string op, Json args) const {
  auto limit = (op == "tabs.create" || op == "tabs.navigate") ? timings.long_request : timings.request;
  if (cancel.is_cancelled()) co_return std::unexpected(std::string(texts::kReconnected));
  auto [reply, answer] = async::oneshot<Reply>();
  auto queue = requests;
  auto queued = queue.try_send(RequestCommand{std::move(op), std::move(args), std::move(reply)});
  if (!queued) co_return std::unexpected(std::string(texts::kBusyOrGone));
  if (wake) wake->bump();
  auto deadline = async::deadline_after(limit);
  auto outcome = co_await async::select(cancel, answer.recv(), deadline);
  if (outcome.is_cancelled()) co_return std::unexpected(std::string(texts::kReconnected));
  if (outcome.is_timed_out()) co_return std::unexpected(std::string(texts::kTimedOut));
  auto& got = outcome.value();
  if (!got) co_return std::unexpected(std::string(texts::kGone));
  co_return std::move(*got);
}

async::Task<Reply> Peer::visible_tabs() const {
  auto listed = co_await request("tabs.list", Json::object());
  if (!listed) co_return std::unexpected(listed.error());
  if (!listed->is_array()) co_return std::unexpected(std::string(texts::kNoTabList));
  Json tabs = Json::array();
  for (const auto& tab : *listed) {
    if (tabs.size() == kMaxTabs) break;
    const Json* id = json::get(tab, "tabId");
    auto tab_id = id ? json::as_u64(*id) : std::nullopt;
    if (!tab_id) continue;
    auto address = json::get_str(tab, "url");
    if (!address) continue;
    auto parsed = url::parse(*address);
    if (!parsed || !tovira_app_server::browser::web_address(*parsed)) continue;
    std::string href = parsed->href();
    if (href.size() > kMaxTabUrlBytes) continue;
    const Json* active = json::get(tab, "active");
    Json entry = Json::object();
    entry["tabId"] = *tab_id;
    entry["title"] = clean(json::get(tab, "title"), kMaxTitleChars);
    entry["url"] = std::move(href);
    entry["active"] = active && active->is_boolean() && active->get<bool>();
    tabs.push_back(std::move(entry));
  }
  co_return tabs;
}

}  // namespace tovira_desktop::browser::extension

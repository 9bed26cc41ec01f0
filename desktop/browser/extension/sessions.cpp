#include "desktop/browser/extension/sessions.hpp"

#include <algorithm>

#include "desktop/browser/extension/download.hpp"
#include "desktop/browser/extension/session_helpers.hpp"
#include "desktop/browser/extension_texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/base64/base64.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::browser::extension::sessions {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace url = tovira::platform::url;
namespace act = tovira_app_server::browser::action;
using tovira::platform::Result;
using tovira_app_server::browser::web_address;

using namespace helpers;

namespace {

constexpr std::size_t kMaxAddressBytes = 8192;
constexpr std::uint64_t kMaxTabId = 2147483647;
constexpr std::size_t kMaxScreenshotBase64 = 22369624;
constexpr std::size_t kMaxScreenshotBytes = 16u * 1024u * 1024u;
constexpr std::size_t kMaxResultBytes = 131072;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

std::uint64_t take_number(const ElementCounter& counter) { return counter->fetch_add(64); }

}  // namespace

Result<Url> tab_url(const Json& result) {
  auto text = json::get_str(result, "url");
  if (!text || text->size() > kMaxAddressBytes) return std::unexpected(std::string(texts::kNoWebAddress));
  auto parsed = url::parse(*text);
  if (!parsed || !web_address(*parsed)) return std::unexpected(std::string(texts::kNoWebAddress));
  return std::move(*parsed);
}

async::Task<Reply> Session::cdp(std::uint64_t tab_id, std::string method, Json params) {
  if (stop.is_cancelled()) co_return std::unexpected(std::string(texts::kSessionStopped));
  Json args = Json::object();
  args["tabId"] = tab_id;
  args["method"] = std::move(method);
  args["params"] = std::move(params);
  co_return co_await peer.request("cdp", std::move(args));
}

async::Task<Result<Url>> Session::tab_url(std::uint64_t tab_id) {
  auto got = co_await peer.request("tabs.get", object_with("tabId", tab_id));
  if (!got) co_return std::unexpected(got.error());
  co_return sessions::tab_url(*got);
}

async::Task<Reply> Session::main_frame(std::uint64_t tab_id) {
  auto tree = co_await cdp(tab_id, "Page.getFrameTree", Json::object());
  if (!tree) co_return tree;
  const Json* frame_tree = json::get(*tree, "frameTree");
  const Json* frame = frame_tree ? json::get(*frame_tree, "frame") : nullptr;
  co_return frame ? *frame : Json(nullptr);
}

async::Task<Result<Document>> Session::document(std::uint64_t tab_id, Url address) {
  auto frame = co_await main_frame(tab_id);
  if (!frame) co_return std::unexpected(frame.error());
  auto frame_id = json::get_str(*frame, "id");
  if (!frame_id) co_return std::unexpected(std::string(texts::kNoMainFrame));
  Json params = Json::object();
  params["frameId"] = std::string(*frame_id);
  params["worldName"] = owner;
  auto world = co_await cdp(tab_id, "Page.createIsolatedWorld", std::move(params));
  if (!world) co_return std::unexpected(world.error());
  const Json* context = json::get(*world, "executionContextId");
  auto id = context ? json::as_u64(*context) : std::nullopt;
  if (!id) co_return std::unexpected(std::string(texts::kNoWorld));
  co_return Document{std::move(address), tab_id, *id};
}

async::Task<Reply> Session::evaluate(const Document& document, std::string_view script, const Json& request) {
  // The guard makes a page that has moved on answer null instead of another page's result.
  std::string expression = "location.href === " + json::dump(Json(document.url.href())) + " ? (" + std::string(script) +
                           ")(" + json::dump(request) + ") : null";
  Json params = Json::object();
  params["contextId"] = document.context;
  params["expression"] = std::move(expression);
  params["returnByValue"] = true;
  params["silent"] = true;
  auto evaluated = co_await cdp(document.tab, "Runtime.evaluate", std::move(params));
  if (!evaluated) co_return evaluated;
  const Json* result = json::get(*evaluated, "result");
  const Json* value = result ? json::get(*result, "value") : nullptr;
  if (!value || !value->is_object()) co_return std::unexpected(std::string(texts::kNoResult));
  if (json::dump(*value).size() > kMaxResultBytes) co_return std::unexpected(std::string(texts::kResultTooLong));
  co_return *value;
}

async::Task<Result<void>> Session::wait_after_action(std::uint64_t tab_id) {
  co_await async::sleep(std::chrono::milliseconds(300));
  auto poll = [this, tab_id]() -> async::Task<Result<void>> {
    for (;;) {
      if (stop.is_cancelled()) co_return std::unexpected(std::string(texts::kSessionStopped));
      auto got = co_await peer.request("tabs.get", object_with("tabId", tab_id));
      if (!got) co_return std::unexpected(got.error());
      if (auto status = json::get_str(*got, "status"); status && *status == "complete") co_return Result<void>();
      co_await async::sleep(std::chrono::milliseconds(100));
    }
  };
  auto outcome = co_await async::with_deadline(poll(), async::deadline_after(std::chrono::milliseconds(22000)));
  if (!outcome.is_done()) co_return std::unexpected(std::string(texts::kLoadTimeout));
  co_return std::move(outcome.value());
}

async::Task<Text> Session::screenshot(std::uint64_t tab_id) {
  auto address = co_await tab_url(tab_id);
  if (!address) co_return std::unexpected(address.error());
  auto before = co_await main_frame(tab_id);
  if (!before) co_return std::unexpected(before.error());
  auto loader = json::get_str(*before, "loaderId");
  if (!loader) co_return fail(texts::kNoLoaderId);
  std::string first_loader(*loader);
  Json params = Json::object();
  params["format"] = "png";
  params["captureBeyondViewport"] = false;
  auto shot = co_await cdp(tab_id, "Page.captureScreenshot", std::move(params));
  if (!shot) co_return fail(texts::kCaptureFailed);
  auto after = co_await main_frame(tab_id);
  if (!after) co_return std::unexpected(after.error());
  auto again = json::get_str(*after, "loaderId");
  if (!again || *again != first_loader) co_return fail(texts::kPageChanged);
  auto address_after = co_await tab_url(tab_id);
  if (!address_after) co_return std::unexpected(address_after.error());
  if (address_after->href() != address->href()) co_return fail(texts::kPageChanged);
  auto data = json::get_str(*shot, "data");
  if (!data) co_return fail(texts::kNoScreenshot);
  if (data->size() > kMaxScreenshotBase64) co_return fail(texts::kScreenshotTooLarge);
  auto bytes = tovira::platform::base64::decode(*data);
  if (!bytes) co_return fail(texts::kScreenshotInvalid);
  if (bytes->size() < 8 || bytes->size() > kMaxScreenshotBytes || !bytes->starts_with(kPngSignature))
    co_return fail(texts::kNotPng);
  co_return std::move(*bytes);
}

bool Sessions::own_listener(const Url& address) const {
  // A page of the user's browser must never reach the bridge's own listener.
  if (url::classify(address) != url::HostKind::Loopback) return false;
  std::uint16_t port = bridge_->bound_port();
  if (port == 0) port = bridge_->config().port;
  return address.port_or_default() == port;
}

Sessions::Sessions(std::shared_ptr<Bridge> bridge, async::Runtime& runtime, Limits limits)
    : bridge_(std::move(bridge)), runtime_(runtime), limits_(limits) {}

std::shared_ptr<Sessions> Sessions::create(std::shared_ptr<Bridge> bridge, async::Runtime& runtime, Limits limits) {
  auto sessions = std::make_shared<Sessions>(std::move(bridge), runtime, limits);
  runtime.spawn(watch(sessions, sessions->bridge_->status()));
  return sessions;
}

// Every change of the bridge's status (a peer installed or gone, the settings changed) settles
// the table at once, so an ended connection's sessions do not wait for the next action.
async::Task<void> Sessions::watch(std::weak_ptr<Sessions> self, async::WatchReceiver<Json> status) {
  for (;;) {
    status.borrow_and_mark();
    if (auto sessions = self.lock()) sessions->settle();
    if (!co_await status.changed()) co_return;
  }
}

namespace {

// How many retired keys and owed clean-ups are kept; beyond it the oldest are let go.
constexpr std::size_t kMaxKept = 256;

}  // namespace

void Sessions::owe_locked(std::string owner) {
  if (owed_.size() >= kMaxKept) owed_.erase(owed_.begin());
  owed_.push_back(std::move(owner));
}

void Sessions::retire_ended_locked() {
  for (auto it = table_.begin(); it != table_.end();) {
    if (!it->second->peer.cancel.is_cancelled()) {
      ++it;
      continue;
    }
    std::erase_if(dormant_, [&](const auto& entry) { return entry.first == it->first; });
    if (dormant_.size() >= kMaxKept) dormant_.erase(dormant_.begin());
    dormant_.emplace_back(it->first, it->second->owner);
    it = table_.erase(it);
  }
}

void Sessions::settle() {
  auto current = bridge_->peer();
  std::vector<std::string> owners;
  {
    std::lock_guard lock(table_mutex_);
    retire_ended_locked();
    if (current) owners.swap(owed_);
  }
  if (owners.empty()) return;
  // The clean-up goes to whichever extension is connected now: the same browser after a
  // reconnection, which still holds the old owners' tabs; another browser knows none of the
  // tags and does nothing.
  auto job = [weak = weak_from_this(), peer = *current, owners = std::move(owners)]() -> async::Task<void> {
    for (const auto& owner : owners) {
      auto released = co_await peer.request("tabs.cleanup", object_with("owner", owner));
      if (released || !peer.cancel.is_cancelled()) continue;
      // That connection ended too: the next one gets the clean-up.
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->table_mutex_);
        self->owe_locked(owner);
      }
    }
  };
  runtime_.spawn(std::move(job));
}

void Sessions::set_page_script(PageScript script) {
  std::lock_guard lock(script_mutex_);
  script_ = std::move(script);
}

std::optional<PageScript> Sessions::page_script() const {
  std::lock_guard lock(script_mutex_);
  return script_;
}

bool Sessions::selected() const { return bridge_->settings().has_value(); }

std::size_t Sessions::size() const {
  std::lock_guard lock(table_mutex_);
  return table_.size();
}

Result<std::shared_ptr<Session>> Sessions::find(const Peer& current, const std::string& key, bool create) {
  std::lock_guard lock(table_mutex_);
  retire_ended_locked();
  if (auto it = table_.find(key); it != table_.end() && it->second->peer.connection == current.connection)
    return it->second;
  if (!create) return std::unexpected(std::string(texts::kOpenFirst));
  if (table_.size() >= limits_.max_sessions) return std::unexpected(std::string(texts::kTooManySessions));
  auto session = std::make_shared<Session>();
  session->peer = current;
  auto kept = std::find_if(dormant_.begin(), dormant_.end(), [&](const auto& entry) { return entry.first == key; });
  if (kept != dormant_.end()) {
    session->owner = std::move(kept->second);
    dormant_.erase(kept);
  } else {
    auto tag = random_hex(16);
    if (!tag) return std::unexpected(std::string(texts::kSessionIdFailed));
    session->owner = "tovira-marvo:" + *tag;
  }
  table_[key] = session;
  return session;
}

async::Task<Text> Sessions::read_at(std::shared_ptr<Session> session, std::uint64_t tab, Url address, Json request) {
  auto script = page_script();
  if (!script) co_return fail(texts::kUnsupported);
  auto document = co_await session->document(tab, address);
  if (!document) co_return std::unexpected(document.error());
  auto result = co_await session->evaluate(*document, script->script, request);
  if (!result) co_return std::unexpected(result.error());
  auto seen = json::get_str(*result, "url");
  if (!seen || *seen != document->url.href()) co_return fail(texts::kPageMoved);
  auto now = co_await session->tab_url(tab);
  if (!now) co_return std::unexpected(now.error());
  if (now->href() != document->url.href()) co_return fail(texts::kPageMoved);
  co_return script->format_snapshot(std::move(*result), document->url);
}

async::Task<Text> Sessions::read(std::shared_ptr<Session> session, std::uint64_t tab, Json request) {
  auto address = co_await session->tab_url(tab);
  if (!address) co_return std::unexpected(address.error());
  co_return co_await read_at(std::move(session), tab, std::move(*address), std::move(request));
}

async::Task<Text> Sessions::perform(std::shared_ptr<Session> session, std::uint64_t tab, std::uint64_t first,
                                    Json request) {
  auto script = page_script();
  if (!script) co_return fail(texts::kUnsupported);
  auto address = co_await session->tab_url(tab);
  if (!address) co_return std::unexpected(address.error());
  auto document = co_await session->document(tab, *address);
  if (!document) co_return std::unexpected(document.error());
  auto result = co_await session->evaluate(*document, script->script, request);
  if (!result) co_return std::unexpected(result.error());
  const Json* ok = json::get(*result, "ok");
  if (!(ok && ok->is_boolean() && ok->get<bool>())) {
    if (auto error = json::get_str(*result, "error")) co_return std::unexpected(std::string(*error));
    co_return fail(texts::kActionUnconfirmed);
  }
  // The action ran; only what follows can still fail, and the model is told it did run.
  auto settled = co_await session->wait_after_action(tab);
  Text snapshot = std::unexpected(settled ? std::string() : settled.error());
  if (settled) snapshot = co_await read(session, tab, snapshot_request(first));
  if (!snapshot)
    co_return std::unexpected(tovira::platform::text::fill(texts::kDoneButUnchecked, snapshot.error().message));
  co_return snapshot;
}

async::Task<Text> Sessions::list_tabs(std::shared_ptr<Session> session) {
  auto tabs = co_await session->peer.visible_tabs();
  if (!tabs) co_return std::unexpected(tabs.error());
  std::map<std::uint64_t, std::string> listed;
  for (const auto& entry : *tabs) listed[entry["tabId"].get<std::uint64_t>()] = entry["url"].get<std::string>();
  {
    std::lock_guard lock(session->listed_mutex);
    session->listed = std::move(listed);
  }
  co_return json::dump(object_with("tabs", std::move(*tabs)));
}

async::Task<Text> Sessions::use_tab(std::shared_ptr<Session> session, std::uint64_t tab, ElementCounter counter) {
  std::optional<std::string> recorded;
  {
    std::lock_guard lock(session->listed_mutex);
    if (auto it = session->listed.find(tab); it != session->listed.end()) recorded = it->second;
  }
  if (!recorded) co_return fail(texts::kNotListed);
  auto address = co_await session->tab_url(tab);
  if (!address) co_return std::unexpected(address.error());
  if (address->href() != *recorded) co_return fail(texts::kTabMoved);
  auto text = co_await read_at(session, tab, *address, snapshot_request(take_number(counter)));
  if (text) session->tab = tab;
  co_return text;
}

async::Task<Text> Sessions::navigate(std::shared_ptr<Session> session, Url address, std::uint64_t first) {
  if (!web_address(address) || own_listener(address)) co_return fail(texts::kRefusedAddress);
  auto guard = co_await session->tab_mutex.lock();
  if (session->stop.is_cancelled()) co_return fail(texts::kSessionStopped);
  Reply answer;
  auto selected = session->tab;
  if (selected) {
    auto current = co_await session->tab_url(*selected);
    if (!current) co_return std::unexpected(current.error());
    if (session->stop.is_cancelled()) co_return fail(texts::kSessionStopped);
    Json args = Json::object();
    args["tabId"] = *selected;
    args["url"] = address.href();
    answer = co_await session->peer.request("tabs.navigate", std::move(args));
  } else {
    Json args = Json::object();
    args["url"] = address.href();
    args["owner"] = session->owner;
    answer = co_await session->peer.request("tabs.create", std::move(args));
  }
  if (!answer) co_return std::unexpected(answer.error());
  const Json* id_value = json::get(*answer, "tabId");
  auto id = id_value ? json::as_u64(*id_value) : std::nullopt;
  if (!id || *id < 1 || *id > kMaxTabId) co_return fail(texts::kBadTabId);
  if (selected && *id != *selected) co_return fail(texts::kOtherTab);
  session->tab = *id;
  auto loaded = tab_url(*answer);
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return co_await read_at(session, *id, std::move(*loaded), snapshot_request(first));
}

async::Task<Result<std::string>> Sessions::action(std::string key, tovira_app_server::browser::Action action,
                                                  ElementCounter counter) {
  auto current = bridge_->peer();
  if (!current) co_return std::unexpected(current.error());
  bool creates = std::holds_alternative<act::Navigate>(action.kind) || std::holds_alternative<act::Tabs>(action.kind);
  auto found = find(*current, key, creates);
  if (!found) co_return std::unexpected(found.error());
  auto session = std::move(*found);

  if (std::holds_alternative<act::Tabs>(action.kind)) co_return co_await list_tabs(session);
  if (auto* go = std::get_if<act::Navigate>(&action.kind)) {
    // The navigation runs as a task of its own, so an abandoned tool call still leaves the
    // session's selected tab as the extension reported it.
    auto result = std::make_shared<std::optional<Text>>();
    auto [done_tx, done_rx] = async::oneshot<bool>();
    auto self = shared_from_this();
    std::uint64_t first = take_number(counter);
    auto job = [self, session, address = go->url, first, result,
                done = std::make_shared<async::OneshotSender<bool>>(std::move(done_tx))]() -> async::Task<void> {
      *result = co_await self->navigate(session, address, first);
      done->send(true);
    };
    runtime_.spawn(std::move(job));
    auto finished = co_await done_rx.recv();
    if (!finished || !*result) co_return fail(texts::kNavigationStopped);
    co_return std::move(**result);
  }

  auto guard = co_await session->tab_mutex.lock();
  if (session->stop.is_cancelled()) co_return fail(texts::kSessionStopped);
  if (auto* use = std::get_if<act::UseTab>(&action.kind)) co_return co_await use_tab(session, use->tab_id, counter);
  if (!session->tab) co_return fail(texts::kNoTab);
  std::uint64_t tab = *session->tab;
  if (std::holds_alternative<act::Snapshot>(action.kind))
    co_return co_await read(session, tab, snapshot_request(take_number(counter)));
  if (std::holds_alternative<act::Extract>(action.kind))
    co_return co_await read(session, tab, object_with("kind", "extract"));
  if (auto* scroll = std::get_if<act::Scroll>(&action.kind)) {
    Json request = Json::object();
    request["kind"] = "scroll_by";
    request["dy"] = scroll->dy;
    co_return co_await perform(session, tab, take_number(counter), std::move(request));
  }
  if (auto* key = std::get_if<act::Key>(&action.kind)) {
    Json request = Json::object();
    request["kind"] = "key";
    request["key"] = key->key;
    co_return co_await perform(session, tab, take_number(counter), std::move(request));
  }
  if (auto* element = std::get_if<act::Element>(&action.kind)) {
    auto script = page_script();
    if (!script) co_return fail(texts::kUnsupported);
    std::uint64_t first = take_number(counter);
    co_return co_await perform(session, tab, first, script->element_request(element->index, element->action, false));
  }
  if (!page_script()) co_return fail(texts::kUnsupported);
  if (auto* check_action = std::get_if<act::Check>(&action.kind))
    co_return co_await check(session, tab, take_number(counter), check_action->condition);
  if (std::holds_alternative<act::Back>(action.kind)) co_return co_await back(session, tab, take_number(counter));
  if (auto* steps = std::get_if<act::Batch>(&action.kind))
    co_return co_await batch(session, tab, take_number(counter), steps->steps, steps->expect);
  if (auto* link = std::get_if<act::Download>(&action.kind))
    co_return co_await download_link(session, tab, link->index);
  // Screenshots through this path are images for the model, served by capture().
  co_return fail(texts::kUnsupported);
}

async::Task<Text> Sessions::download_link(std::shared_ptr<Session> session, std::uint64_t tab, std::uint64_t index) {
  auto script = page_script();
  if (!script) co_return fail(texts::kUnsupported);
  auto address = co_await session->tab_url(tab);
  if (!address) co_return std::unexpected(address.error());
  auto document = co_await session->document(tab, *address);
  if (!document) co_return std::unexpected(document.error());
  Json request = Json::object();
  request["kind"] = "download_link";
  request["index"] = index;
  auto answer = co_await session->evaluate(*document, script->script, request);
  if (!answer) co_return std::unexpected(answer.error());
  if (auto error = json::get_str(*answer, "error")) co_return std::unexpected(std::string(*error));
  auto link_text = json::get_str(*answer, "url");
  std::optional<Url> link;
  if (link_text)
    if (auto parsed = url::parse(*link_text)) link = std::move(*parsed);
  if (!link || !web_address(*link) || own_listener(*link)) co_return fail(texts::kBadDownloadLink);
  // A closed session abandons the download, whose transfer then cancels it.
  auto saved = co_await async::select(session->stop, download::save(runtime_, session->peer, tab, *address, *link));
  if (saved.is_cancelled()) co_return fail(texts::kSessionStopped);
  co_return std::move(saved.value());
}

async::Task<Result<std::string>> Sessions::capture(std::string key) {
  auto current = bridge_->peer();
  if (!current) co_return std::unexpected(current.error());
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(table_mutex_);
    if (auto it = table_.find(key); it != table_.end() && it->second->peer.connection == current->connection)
      session = it->second;
  }
  if (!session) co_return fail(texts::kCaptureNoTab);
  auto guard = co_await session->tab_mutex.lock();
  if (!session->tab) co_return fail(texts::kCaptureNoTab);
  co_return co_await session->screenshot(*session->tab);
}

void Sessions::close(std::string key) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(table_mutex_);
    retire_ended_locked();
    auto it = table_.find(key);
    if (it == table_.end()) {
      auto kept = std::find_if(dormant_.begin(), dormant_.end(), [&](const auto& entry) { return entry.first == key; });
      if (kept == dormant_.end()) return;
      owe_locked(std::move(kept->second));
      dormant_.erase(kept);
    } else {
      session = std::move(it->second);
      table_.erase(it);
    }
  }
  if (!session) {
    settle();
    return;
  }
  session->stop.cancel();
  // After the action in progress, the extension releases the session's tabs. When the
  // session's connection has ended, the next connection is asked instead.
  auto job = [weak = weak_from_this(), session]() -> async::Task<void> {
    auto guard = co_await session->tab_mutex.lock();
    auto released = co_await session->peer.request("tabs.cleanup", object_with("owner", session->owner));
    if (released || !session->peer.cancel.is_cancelled()) co_return;
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->table_mutex_);
        self->owe_locked(session->owner);
      }
      self->settle();
    }
  };
  runtime_.spawn(std::move(job));
}

}  // namespace tovira_desktop::browser::extension::sessions

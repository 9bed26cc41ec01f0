/*
 * Serves a session's browser actions, either through the selected extension or in a built-in
 * window kept for that session. pages_ maps a session to its Page, and pages_mutex_ is released
 * before any co_await or window call, since windows are handled on the main thread and coroutines
 * wait for its answer through a oneshot. Navigation reuses the session's window or opens one; the
 * other built-in actions need one that is already there. What a window reports on loads and
 * downloads reaches its Page through hooks that share state with it.
 */
#include "desktop/browser/desktop.hpp"

#include <utility>

#include "desktop/browser/download.hpp"
#include "desktop/browser/texts.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/watch.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::browser {

namespace ab = tovira_app_server::browser;
namespace url = tovira::platform::url;
using shell::Shell;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Joins the lambdas into one visitor for std::visit. A kind of action that no lambda accepts does
// not compile, so a new one cannot be left out unnoticed.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The sending side of a window's load state, held by the window's hooks and closed when
// the window is destroyed, so every wait on it learns that the window went away.
struct LoadCell {
  std::mutex mutex;
  // An empty optional means the window is gone: loaded then drops a report that arrives late.
  std::optional<async::Watch<Load>> watch{std::in_place, Load{}};

  void loaded(bool finished) {
    std::lock_guard lock(mutex);
    if (!watch) return;
    watch->modify([&](Load& load) { advance(load, finished); });
  }
  void close() {
    std::lock_guard lock(mutex);
    watch.reset();
  }
};

void destroy_window(Shell* shell, std::string label) {
  if (!shell) return;
  Shell::run_on_main([shell, label = std::move(label)] {
    if (auto window = shell->window(label)) window->destroy();
  });
}

}  // namespace

DesktopBrowser::DesktopBrowser(shell::Shell* shell) : shell_(shell) {}
DesktopBrowser::~DesktopBrowser() = default;

// open calls shared_from_this, which needs a shared_ptr that already owns the object, so instances
// are made here.
std::shared_ptr<DesktopBrowser> DesktopBrowser::create(shell::Shell* shell) {
  return std::shared_ptr<DesktopBrowser>(new DesktopBrowser(shell));
}

void DesktopBrowser::set_extension(std::shared_ptr<ExtensionPath> extension) {
  std::lock_guard lock(extension_mutex_);
  extension_ = std::move(extension);
}

// Hands out a shared_ptr of its own, so a caller can go on using the extension, across a co_await
// too, while set_extension puts another in its place.
std::shared_ptr<ExtensionPath> DesktopBrowser::extension() const {
  std::lock_guard lock(extension_mutex_);
  return extension_;
}

void DesktopBrowser::refuse_loopback_port(uint16_t port) {
  std::lock_guard lock(extension_mutex_);
  refused_ports_.insert(port);
}

// The port list applies to loopback hosts alone: with 9000 refused, a loopback address on port
// 9000 is denied while another host's port 9000 is allowed. An address that names no port is
// judged by its default one.
bool DesktopBrowser::allowed(const url::Url& address) const {
  if (!ab::web_address(address)) return false;
  if (url::classify(address) != url::HostKind::Loopback) return true;
  std::lock_guard lock(extension_mutex_);
  return !refused_ports_.contains(address.port_or_default());
}

// Switching off stores the flag before it empties the map. open checks the flag again under the
// same lock before it registers a window, so one made meanwhile is either in the map taken here or
// destroyed by open; the reverse order could leave a window behind.
void DesktopBrowser::configure(bool windows_enabled) {
  windows_enabled_.store(windows_enabled);
  if (windows_enabled) return;
  std::map<std::string, Page> taken;
  {
    std::lock_guard lock(pages_mutex_);
    taken.swap(pages_);
  }
  for (auto& [key, page] : taken) destroy_window(shell_, page.label);
}

bool DesktopBrowser::enabled() const { return windows_enabled_.load() || extension_selected(); }

bool DesktopBrowser::extension_selected() const {
  auto path = extension();
  return path && path->selected();
}

// Works on a copy, so the lock is not held while the window is asked. A closed window gives
// nullopt, but its entry stays in pages_ and is pruned by the next open.
async::Task<std::optional<Page>> DesktopBrowser::existing(std::string session) const {
  std::optional<Page> page;
  {
    std::lock_guard lock(pages_mutex_);
    if (auto it = pages_.find(session); it != pages_.end()) page = it->second;
  }
  if (!page) co_return std::nullopt;
  bool alive = co_await page->alive();
  if (!alive) co_return std::nullopt;
  co_return page;
}

async::Task<Result<Page>> DesktopBrowser::open(std::string session, std::string address) const {
  if (!windows_enabled_.load() || !shell_) co_return failure(texts::kDisabled);
  std::vector<std::string> labels;
  {
    std::lock_guard lock(pages_mutex_);
    for (const auto& [key, page] : pages_) labels.push_back(page.label);
  }
  // Entries whose window the user closed are pruned before counting.
  std::function<std::vector<std::string>()> dead = [shell = shell_, labels] {
    std::vector<std::string> gone;
    for (const auto& label : labels)
      if (!shell->window(label)) gone.push_back(label);
    return gone;
  };
  auto gone = co_await [&]() -> async::Task<std::vector<std::string>> {
    auto [sender, receiver] = async::oneshot<std::vector<std::string>>();
    auto shared = std::make_shared<async::OneshotSender<std::vector<std::string>>>(std::move(sender));
    Shell::run_on_main([dead, shared] { shared->send(dead()); });
    auto answer = co_await receiver.recv();
    co_return answer ? std::move(*answer) : std::vector<std::string>{};
  }();
  {
    std::lock_guard lock(pages_mutex_);
    // Matched by label and not by session: a session may have been given a new window while the
    // main thread was asked, and that one must stay.
    std::erase_if(pages_, [&](const auto& entry) {
      return std::find(gone.begin(), gone.end(), entry.second.label) != gone.end();
    });
    // An early refusal that saves making a window. It reserves no place: two calls may both pass
    // with one left, so the count is checked again before registering.
    if (pages_.size() >= kWindowLimit) co_return failure(texts::kWindowLimit);
  }

  auto cell = std::make_shared<LoadCell>();
  Page page;
  page.shell = shell_;
  // Subscribed before the window exists, so its first load cannot be missed.
  page.load = cell->watch->subscribe();
  page.counter = counter_;
  page.downloads = std::make_shared<download::Downloads>();
  auto self = shared_from_this();
  // Held weakly because the browser keeps the Page in pages_: a strong pointer here would make a
  // ring in which neither is freed.
  page.allowed = [weak = std::weak_ptr<const DesktopBrowser>(self)](const url::Url& address) {
    auto browser = weak.lock();
    return browser ? browser->allowed(address) : ab::web_address(address);
  };
  page.label = "tovira-browser-" + std::to_string(next_window_.fetch_add(1));

  auto hooks = std::make_shared<shell::BrowserHooks>();
  auto rule = page.allowed;
  hooks->allow = [rule](std::string_view uri) {
    auto parsed = url::parse(uri);
    return parsed && rule(*parsed);
  };
  hooks->load = [rule, cell](std::string_view uri, bool finished) {
    auto parsed = url::parse(uri);
    if (parsed && ab::web_address(*parsed)) cell->loaded(finished);
  };
  hooks->destroyed = [cell] { cell->close(); };
  hooks->download_started = [slot = page.downloads](uint64_t id, std::string_view uri,
                                                    std::string_view suggested) -> std::optional<std::string> {
    auto path = slot->start(id, uri, suggested);
    if (!path) return std::nullopt;
    return path->string();
  };
  hooks->download_ended = [slot = page.downloads](uint64_t id, std::string_view error) { slot->end(id, error); };

  std::function<bool()> create = [shell = shell_, label = page.label, address, hooks] {
    shell::WindowConfig config;
    config.label = label;
    config.title = std::string(texts::kWindowTitle);
    config.page = address;
    config.width = kWindowWidth;
    config.height = kWindowHeight;
    config.bridge = false;
    config.browser = hooks;
    shell::Window window = shell->create_window(config);
    if (!window.valid()) return false;
    window.show();
    return true;
  };
  auto created = co_await [&]() -> async::Task<bool> {
    auto [sender, receiver] = async::oneshot<bool>();
    auto shared = std::make_shared<async::OneshotSender<bool>>(std::move(sender));
    Shell::run_on_main([create, shared] { shared->send(create()); });
    auto answer = co_await receiver.recv();
    co_return answer&&* answer;
  }();
  if (!created) co_return failure(texts::kCannotCreate);
  {
    std::lock_guard lock(pages_mutex_);
    // Windows may have been switched off, or other sessions may have taken the last place, while
    // this one was being made. A window that is not registered is destroyed below, as neither
    // close nor configure could find it.
    if (windows_enabled_.load() && pages_.size() < kWindowLimit) {
      pages_[session] = page;
      co_return page;
    }
  }
  destroy_window(shell_, page.label);
  co_return failure(texts::kOffOrTooMany);
}

async::Task<Result<std::string>> DesktopBrowser::action(std::string session, Action action) const {
  // The extension, when paired, serves every action, navigation and downloads included.
  if (auto path = extension(); path && path->selected())
    co_return co_await path->action(std::move(session), std::move(action), counter_);
  if (!windows_enabled_.load()) co_return failure(texts::kDisabled);
  co_return co_await built_in(std::move(session), std::move(action));
}

async::Task<Result<std::string>> DesktopBrowser::built_in(std::string session, Action action) const {
  if (auto* navigate = std::get_if<ab::action::Navigate>(&action.kind)) {
    if (!allowed(navigate->url)) co_return failure(texts::kRefusedAddress);
    std::string target = navigate->url.href();
    if (auto page = co_await existing(session)) {
      // Taken before the load is asked for, so that the load it starts counts as later than the
      // mark when settle compares them.
      uint64_t mark = page->started();
      bool loading = co_await page->load_address(target);
      if (!loading) co_return failure(texts::kCannotOpen);
      // A navigation within the document starts no load: it settles like an action.
      auto settled = co_await page->settle(mark);
      if (!settled) co_return std::unexpected(settled.error());
      co_return co_await page->read(ReadMode::Snapshot);
    }
    auto opened = co_await open(session, target);
    if (!opened) co_return std::unexpected(opened.error());
    // A window just made has no earlier load, so the mark is 0.
    co_return co_await opened->after_navigation(0);
  }
  auto found = co_await existing(session);
  if (!found) co_return failure(texts::kNoPage);
  Page page = std::move(*found);
  using R = async::Task<Result<std::string>>;
  // The inner coroutine lambdas take the Page as a parameter and capture nothing: a coroutine
  // keeps its parameters in its own frame, while captures live in the lambda object, which may be
  // gone when the task resumes.
  co_return co_await std::visit(
      Overload{
          [&](const ab::action::Snapshot&) -> R { return page.read(ReadMode::Snapshot); },
          [&](const ab::action::Extract&) -> R { return page.read(ReadMode::Extract); },
          [&](const ab::action::Screenshot&) -> R {
            return [](Page) -> R { co_return failure(texts::kScreenshotThroughImage); }(page);
          },
          [&](const ab::action::Tabs&) -> R {
            return [](Page) -> R { co_return failure(texts::kEnableExtension); }(page);
          },
          [&](const ab::action::UseTab&) -> R {
            return [](Page) -> R { co_return failure(texts::kEnableExtension); }(page);
          },
          [&](const ab::action::Back&) -> R {
            return [](Page page) -> R {
              uint64_t mark = page.started();
              auto went = co_await page.evaluate(
                  "(() => { if (history.length < 2) return false; history.back(); return true; })()");
              if (!went) co_return std::unexpected(went.error());
              if (!(went->is_boolean() && went->get<bool>())) co_return failure(texts::kNoHistory);
              // A step back within the same document starts no load: it settles like an action.
              auto settled = co_await page.settle(mark);
              if (!settled) co_return std::unexpected(settled.error());
              co_return co_await page.read(ReadMode::Snapshot);
            }(page);
          },
          [&](const ab::action::Scroll& scroll) -> R {
            return [](Page page, int32_t dy) -> R {
              // dy is an integer turned to text, so the script receives digits and perhaps a sign:
              // -300 gives window.scrollBy(0,-300).
              auto done = co_await page.evaluate(tovira::platform::text::fill(
                  "(() => { window.scrollBy(0,{}); return true; })()", std::to_string(dy)));
              if (!done) co_return std::unexpected(done.error());
              co_return co_await page.read(ReadMode::Snapshot);
            }(page, scroll.dy);
          },
          [&](const ab::action::Key& key) -> R {
            Json request = Json::object();
            request["kind"] = "key";
            request["key"] = key.key;
            return page.perform(std::move(request));
          },
          [&](const ab::action::Element& element) -> R { return page.control(element.index, element.action); },
          [&](const ab::action::Check& check) -> R { return page.check(check.condition); },
          [&](const ab::action::Batch& batch) -> R { return page.batch(batch.steps, batch.expect); },
          [&](const ab::action::Download& download) -> R { return download::download(page, download.index); },
          [&](const ab::action::Navigate&) -> R {
            // Not reached, as Navigate is dealt with before the visit; the visitor still has to
            // cover the kind to compile.
            return [](Page) -> R { co_return failure(texts::kCannotOpen); }(page);
          },
      },
      action.kind);
}

// In a built-in window this is the way to a picture, as the Screenshot action is turned down
// there.
async::Task<Result<std::string>> DesktopBrowser::capture(std::string session) const {
  if (auto path = extension(); path && path->selected()) co_return co_await path->capture(std::move(session));
  if (!windows_enabled_.load()) co_return failure(texts::kDisabled);
  auto page = co_await existing(session);
  if (!page) co_return failure(texts::kNoPage);
  co_return co_await page->screenshot();
}

// The extension is told even when it is not selected, since the session may have used it earlier.
// The entry leaves the map before the window is destroyed, so a later action does not find a page
// that is going away.
void DesktopBrowser::close(std::string session) const {
  if (auto path = extension()) path->close(session);
  std::optional<Page> page;
  {
    std::lock_guard lock(pages_mutex_);
    if (auto it = pages_.find(session); it != pages_.end()) {
      page = std::move(it->second);
      pages_.erase(it);
    }
  }
  if (page) destroy_window(shell_, page->label);
}

}  // namespace tovira_desktop::browser

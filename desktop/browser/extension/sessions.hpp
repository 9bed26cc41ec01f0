// The agent's browser sessions in the user's browser: one Session per session key, bound
// to the extension connection that was current when it was made, with the tab it works on
// and its last tab listing. Sessions is the extension back end of the desktop browser: it
// finds or creates the key's session, runs the key's actions one at a time, and carries
// them out through the extension's tab and debugger operations.
//
// Reading a page goes through the page-control script (evaluated in an isolated world); the
// desktop browser hands that reader in (`PageReader`). Without one, the actions that read or
// act on a page answer that the extension path does not support them yet.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent_server/browser/browser.hpp"
#include "desktop/browser/extension/bridge.hpp"
#include "desktop/browser/extension_path.hpp"
#include "platform/async/mutex.hpp"
#include "platform/url/url.hpp"

namespace tovira_desktop::browser::extension::sessions {

using Url = tovira::platform::url::Url;
using Text = std::expected<std::string, std::string>;

struct Session {
  Peer peer;
  std::string owner;  // "tovira-marvo:" + 32 hex digits
  tovira::platform::async::CancellationToken stop;
  tovira::platform::async::Mutex tab_mutex;
  std::optional<std::uint64_t> tab;  // guarded by tab_mutex
  std::mutex listed_mutex;
  std::map<std::uint64_t, std::string> listed;

  tovira::platform::async::Task<Reply> cdp(std::uint64_t tab_id, std::string method, Json params);
  tovira::platform::async::Task<std::expected<Url, std::string>> tab_url(std::uint64_t tab_id);
  tovira::platform::async::Task<Reply> main_frame(std::uint64_t tab_id);
  tovira::platform::async::Task<std::expected<void, std::string>> wait_after_action(std::uint64_t tab_id);
  // The visible viewport of the tab as PNG bytes; the page must not change meanwhile.
  tovira::platform::async::Task<Text> screenshot(std::uint64_t tab_id);
};

// A "tabs.get" result's address, when the agent may use it.
std::expected<Url, std::string> tab_url(const Json& result);

// Reads the page of `tab` at `address` with a page-control request (snapshot from element
// number `first`, extract, ...), giving the text for the model.
using PageReader = std::function<tovira::platform::async::Task<Text>(
    std::shared_ptr<Session> session, std::uint64_t tab, Url address, Json request)>;

struct Limits {
  std::size_t max_sessions = 64;
  std::chrono::milliseconds settle_head{300};
  std::chrono::milliseconds settle_limit{22000};
  std::chrono::milliseconds settle_poll{100};
};

class Sessions final : public ExtensionPath, public std::enable_shared_from_this<Sessions> {
 public:
  static std::shared_ptr<Sessions> create(std::shared_ptr<Bridge> bridge, tovira::platform::async::Runtime& runtime,
                                          Limits limits = {});
  void set_reader(PageReader reader);

  bool selected() const override;
  tovira::platform::async::Task<std::expected<std::string, std::string>> action(
      std::string key, tovira_app_server::browser::Action action, ElementCounter counter) override;
  tovira::platform::async::Task<std::expected<std::string, std::string>> capture(std::string key) override;
  void close(std::string key) override;

  std::size_t size() const;

  Sessions(std::shared_ptr<Bridge> bridge, tovira::platform::async::Runtime& runtime, Limits limits);

 private:
  std::expected<std::shared_ptr<Session>, std::string> find(const Peer& current, const std::string& key, bool create);
  tovira::platform::async::Task<Text> navigate(std::shared_ptr<Session> session, Url address, std::uint64_t first);
  tovira::platform::async::Task<Text> list_tabs(std::shared_ptr<Session> session);
  tovira::platform::async::Task<Text> use_tab(std::shared_ptr<Session> session, std::uint64_t tab,
                                              ElementCounter counter);
  tovira::platform::async::Task<Text> read(std::shared_ptr<Session> session, std::uint64_t tab, Url address,
                                           Json request);

  bool own_listener(const Url& address) const;

  std::shared_ptr<Bridge> bridge_;
  tovira::platform::async::Runtime& runtime_;
  Limits limits_;
  mutable std::mutex table_mutex_;
  std::map<std::string, std::shared_ptr<Session>> table_;
  mutable std::mutex reader_mutex_;
  PageReader reader_;
};

}  // namespace tovira_desktop::browser::extension::sessions

// The agent's browser sessions in the user's browser: one Session per session key, bound
// to the extension connection that was current when it was made, with the tab it works on
// and its last tab listing. Sessions is the extension back end of the desktop browser: it
// finds or creates the key's session, runs the key's actions one at a time, and carries
// them out through the extension's tab and debugger operations.
//
// Reading a page runs the page-control script in an isolated world of the tab's main frame,
// named by the session's owner tag; the desktop hands the script in (`PageScript`).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/browser/browser.hpp"
#include "desktop/browser/extension/bridge.hpp"
#include "desktop/browser/extension_path.hpp"
#include "platform/async/mutex.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::browser::extension::sessions {

using Url = tovira::platform::url::Url;
using Text = tovira::platform::Result<std::string>;

// One isolated world of a tab's main frame, bound to the page address it was made for.
struct Document {
  Url url;
  std::uint64_t tab = 0;
  std::uint64_t context = 0;
};

struct Session {
  Peer peer;
  std::string owner;  // "tovira-marvo:" + 32 hex digits
  tovira::platform::async::CancellationToken stop;
  tovira::platform::async::Mutex tab_mutex;
  std::optional<std::uint64_t> tab;  // guarded by tab_mutex
  std::mutex listed_mutex;
  std::map<std::uint64_t, std::string> listed;

  tovira::platform::async::Task<Reply> cdp(std::uint64_t tab_id, std::string method, Json params);
  tovira::platform::async::Task<tovira::platform::Result<Url>> tab_url(std::uint64_t tab_id);
  tovira::platform::async::Task<Reply> main_frame(std::uint64_t tab_id);
  tovira::platform::async::Task<tovira::platform::Result<void>> wait_after_action(std::uint64_t tab_id);
  // The visible viewport of the tab as PNG bytes; the page must not change meanwhile.
  tovira::platform::async::Task<Text> screenshot(std::uint64_t tab_id);

  tovira::platform::async::Task<tovira::platform::Result<Document>> document(std::uint64_t tab_id, Url address);
  // The page-control script's answer to `request`, only while the page is still at the
  // document's address.
  tovira::platform::async::Task<Reply> evaluate(const Document& document, std::string_view script, const Json& request);
};

// A "tabs.get" result's address, when the agent may use it.
tovira::platform::Result<Url> tab_url(const Json& result);

// What the page-control script side gives the sessions: the script (a function of one
// request), the model's text of a page result, and the request for one numbered control.
struct PageScript {
  std::string_view script;
  std::function<tovira::platform::Result<std::string>(Json result, const Url& address)> format_snapshot;
  // `more`: further steps of a batch follow this one.
  std::function<Json(std::uint64_t index, const tovira_app_server::browser::ElementAction& action, bool more)>
      element_request;
  std::function<Json(const tovira_app_server::browser::workflow::Condition& condition)> condition_request;
  std::function<tovira::platform::Result<std::string>(std::optional<std::string> matched, const std::string& snapshot)>
      verification_result;
};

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
  void set_page_script(PageScript script);

  bool selected() const override;
  tovira::platform::async::Task<tovira::platform::Result<std::string>> action(std::string key,
                                                                              tovira_app_server::browser::Action action,
                                                                              ElementCounter counter) override;
  tovira::platform::async::Task<tovira::platform::Result<std::string>> capture(std::string key) override;
  void close(std::string key) override;

  std::size_t size() const;

  Sessions(std::shared_ptr<Bridge> bridge, tovira::platform::async::Runtime& runtime, Limits limits);

 private:
  tovira::platform::Result<std::shared_ptr<Session>> find(const Peer& current, const std::string& key, bool create);
  // Takes the sessions whose extension connection has ended out of the table. Their tabs and
  // debugger holds stay in the user's browser (a worker the browser stopped connects again),
  // so each key keeps its owner tag: a new session of the key carries on under it, and
  // closing the key releases it through whichever connection is current. Call with the
  // table locked.
  void retire_ended_locked();
  void owe_locked(std::string owner);
  // Retires ended sessions and, with a current peer, sends it the owed clean-ups.
  void settle();
  static tovira::platform::async::Task<void> watch(std::weak_ptr<Sessions> self,
                                                   tovira::platform::async::WatchReceiver<Json> status);
  tovira::platform::async::Task<Text> navigate(std::shared_ptr<Session> session, Url address, std::uint64_t first);
  tovira::platform::async::Task<Text> list_tabs(std::shared_ptr<Session> session);
  tovira::platform::async::Task<Text> use_tab(std::shared_ptr<Session> session, std::uint64_t tab,
                                              ElementCounter counter);
  tovira::platform::async::Task<Text> read_at(std::shared_ptr<Session> session, std::uint64_t tab, Url address,
                                              Json request);
  tovira::platform::async::Task<Text> read(std::shared_ptr<Session> session, std::uint64_t tab, Json request);
  tovira::platform::async::Task<Text> perform(std::shared_ptr<Session> session, std::uint64_t tab, std::uint64_t first,
                                              Json request);
  std::optional<PageScript> page_script() const;
  // page_ops.cpp: waits and checks, going back, batches.
  tovira::platform::async::Task<Text> check(std::shared_ptr<Session> session, std::uint64_t tab, std::uint64_t first,
                                            tovira_app_server::browser::workflow::Condition condition);
  tovira::platform::async::Task<Text> back(std::shared_ptr<Session> session, std::uint64_t tab, std::uint64_t first);
  tovira::platform::async::Task<Text> batch(std::shared_ptr<Session> session, std::uint64_t tab, std::uint64_t first,
                                            std::vector<tovira_app_server::browser::workflow::Step> steps,
                                            std::optional<tovira_app_server::browser::workflow::Condition> expect);

  bool own_listener(const Url& address) const;
  tovira::platform::async::Task<Text> download_link(std::shared_ptr<Session> session, std::uint64_t tab,
                                                    std::uint64_t index);

  std::shared_ptr<Bridge> bridge_;
  tovira::platform::async::Runtime& runtime_;
  Limits limits_;
  mutable std::mutex table_mutex_;
  std::map<std::string, std::shared_ptr<Session>> table_;
  // Both guarded by table_mutex_: the owner tags of retired sessions by key, oldest first,
  // and the owner tags whose clean-up waits for a connection.
  std::vector<std::pair<std::string, std::string>> dormant_;
  std::vector<std::string> owed_;
  mutable std::mutex script_mutex_;
  std::optional<PageScript> script_;
};

}  // namespace tovira_desktop::browser::extension::sessions

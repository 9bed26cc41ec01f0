// A browser host stand-in for the server side. It behaves as the desktop browser does: a
// session has no page until it navigates, every action on a page answers with the page's
// snapshot, a navigation that the test holds waits until released (or until its task is
// dropped), and `close` ends the session's page.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent_server/browser/browser.hpp"
#include "platform/async/timer.hpp"
#include "platform/result/result.hpp"

namespace browser_test {

namespace browser = tovira_app_server::browser;
namespace async = tovira::platform::async;

struct Host final : browser::BrowserHost {
  std::atomic<bool> on{true}, extension{false}, capture_ok{true}, hold{false};
  std::string picture = std::string("\x89PNG\r\n\x1a\n", 8);
  mutable std::mutex mutex;
  mutable std::map<std::string, std::string> pages;  // session → current address
  mutable std::vector<std::string> closed;
  mutable std::atomic<int> actions{0}, captures{0}, waiting{0};

  bool enabled() const override { return on; }
  bool extension_selected() const override { return extension; }
  bool supports_capture() const override { return capture_ok; }

  async::Task<tovira::platform::Result<std::string>> action(std::string session,
                                                            browser::Action action) const override {
    ++actions;
    if (!on) co_return std::unexpected(std::string("浏览器已停用"));
    if (auto* navigate = std::get_if<browser::action::Navigate>(&action.kind)) {
      // A held navigation waits as a slow page load does; a dropped task simply ends here.
      ++waiting;
      while (hold) co_await async::sleep(std::chrono::milliseconds(10));
      --waiting;
      std::lock_guard lock(mutex);
      pages[session] = navigate->url.href();
      co_return snapshot(session);
    }
    std::lock_guard lock(mutex);
    if (!pages.contains(session)) co_return std::unexpected(std::string("请先打开一个网页"));
    co_return snapshot(session);
  }

  async::Task<tovira::platform::Result<std::string>> capture(std::string session) const override {
    ++captures;
    std::lock_guard lock(mutex);
    if (!pages.contains(session)) co_return std::unexpected(std::string("请先打开一个网页"));
    co_return picture;
  }

  void close(std::string session) const override {
    std::lock_guard lock(mutex);
    pages.erase(session);
    closed.push_back(session);
  }

  std::vector<std::string> closed_sessions() const {
    std::lock_guard lock(mutex);
    return closed;
  }

 private:
  std::string snapshot(const std::string& session) const { return "Page: " + pages.at(session); }
};

}  // namespace browser_test

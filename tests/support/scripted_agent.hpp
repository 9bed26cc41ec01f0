// The channel runner's agent for tests that drive a transport without a runtime: each asked
// message is answered with the script's text (or held until released); like the runtime's,
// it answers nothing once the worker's token has fired, and it records the notes a delivery
// leaves in a session.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent_server/channels/agent.hpp"
#include "agent_server/channels/bindings.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"

namespace tovira::testing {

class ScriptedAgent final : public tovira_app_server::channels::Agent {
 public:
  using Reply = tovira_app_server::channels::Reply;
  struct Asked {
    std::string text;
    std::string message_id;
    bool resumed = false;
    std::size_t images = 0;
    std::size_t files = 0;
  };

  explicit ScriptedAgent(tovira::platform::async::Runtime& executor) : executor_(executor) {}

  tovira::platform::async::Runtime& executor() const override { return executor_; }

  tovira::platform::async::Task<Reply> answer(const tovira_app_server::channels::Store&,
                                              tovira_app_server::channels::bindings::Route&,
                                              tovira_app_server::channels::Ask ask,
                                              tovira::platform::async::CancellationToken cancel) const override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(Asked{ask.text, ask.message_id, ask.resumed, ask.media.images.size(), ask.media.files.size()});
    }
    int now = ++running_;
    int seen = most_at_once_.load();
    while (now > seen && !most_at_once_.compare_exchange_weak(seen, now)) {
    }
    while (hold.load() && !cancel.is_cancelled()) co_await tovira::platform::async::sleep(std::chrono::milliseconds(5));
    --running_;
    if (cancel.is_cancelled()) co_return Reply(std::nullopt);
    std::function<Reply(const std::string&)> answer;
    {
      std::lock_guard lock(mutex_);
      answer = script;
    }
    co_return answer(ask.text);
  }

  tovira::platform::async::Task<void> note(std::string session_id, std::string text,
                                           tovira::platform::async::CancellationToken) const override {
    std::lock_guard lock(mutex_);
    notes_.emplace_back(std::move(session_id), std::move(text));
    co_return;
  }

  std::vector<Asked> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& a : asked()) out.push_back(a.text);
    return out;
  }
  std::size_t count() const { return asked().size(); }
  std::vector<std::pair<std::string, std::string>> notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  int most_at_once() const { return most_at_once_.load(); }
  int running() const { return running_.load(); }
  void set_script(std::function<Reply(const std::string&)> s) {
    std::lock_guard lock(mutex_);
    script = std::move(s);
  }

  std::atomic<bool> hold{false};

 private:
  tovira::platform::async::Runtime& executor_;
  mutable std::mutex mutex_;
  std::function<Reply(const std::string&)> script = [](const std::string& text) {
    return Reply(std::optional<std::string>("echo: " + text));
  };
  mutable std::vector<Asked> asked_;
  mutable std::vector<std::pair<std::string, std::string>> notes_;
  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> most_at_once_{0};
};

}  // namespace tovira::testing

// What a running cell sends to the turn that waits for it.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "agent_server/code_mode/media/media.hpp"
#include "agent_server/code_mode/request.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::code_mode {

namespace event {
struct Output {
  std::string text;
  bool truncated = false;
};
struct Yield {};
struct Media {
  media::Media media;
  tovira::platform::async::Permit count;
  tovira::platform::async::Permit bytes;
};
struct Invoke {
  std::string name;  // the raw name the dispatcher knows the tool by
  std::string arguments;
  tovira::platform::async::OneshotSender<Reply> reply;
};
struct InvokeBatch {
  std::vector<Invocation> calls;  // raw names
  tovira::platform::async::OneshotSender<std::vector<Reply>> reply;
};
struct Finished {
  tovira::platform::Result<void> outcome;
};
}  // namespace event

using Event =
    std::variant<event::Output, event::Yield, event::Media, event::Invoke, event::InvokeBatch, event::Finished>;

}  // namespace tovira_app_server::code_mode

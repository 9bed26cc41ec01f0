// The accessibility worker's request and reply, both sides. The worker side reads and checks
// one request and answers it (`serve`); the host side writes the request, chooses the
// worker's time limit and decodes the reply payload. Spawning the worker, framing the reply
// and killing on time-out belong to the worker-process layer, which calls these.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "desktop/computer/atspi/records.hpp"
#include "desktop/computer/atspi/scope.hpp"

namespace tovira_desktop::computer::accessibility {

inline constexpr const char* kWorkerSwitch = "--tovira-linux-accessibility-worker";
inline constexpr std::size_t kMaxRequestBytes = 24576;
inline constexpr std::size_t kMaxReplyBytes = 2097152;

// The window-text rule: not empty, at most 4,096 UTF-16 units, no control character but tab
// and line feed.
bool valid_window_text(std::string_view text);

// Worker side: the checked request read from standard input.
Result<Request> read_request(std::string_view input);
// Worker side: the reply payload of one request checked by read_request (a Snapshot for a read, the action's
// or the text entry's object otherwise), or the failure message.
Result<Json> serve(uint32_t parent_pid, const Request& request, WindowSystem& windows);
// Worker side, whole: standard input in, the compact payload text out.
Result<std::string> serve_input(uint32_t parent_pid, std::string_view input, WindowSystem& windows);

// Host side: what one exchange with the worker needs.
struct Exchange {
  std::string input;                   // the compact request
  std::chrono::milliseconds limit{0};  // the worker is killed past this
  std::size_t output_cap = kMaxReplyBytes;
};
Result<Exchange> prepare(const Request& request);
// The request for a read, an element action and a text entry.
Request read_of(const WindowQuery& query);
Request apply_of(Command command);
Request type_text_of(const InputTarget& target, std::string text);
// Decoding the success payload.
Result<Snapshot> read_reply(std::string_view payload);
Result<Json> action_reply(std::string_view payload);

}  // namespace tovira_desktop::computer::accessibility

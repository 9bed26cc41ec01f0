// The `list_threads` and `read_thread` tools: the model names the user's recent chats and
// reads one of them in pages of turns, newest first, every text clipped and each rendered
// turn held under a fixed size. Read-only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/history/message.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::history::thread {

struct ReadArgs {
  std::string thread_id;
  uint64_t cursor = 0;
  uint64_t turn_limit = 5;
  bool include_outputs = false;
  uint64_t max_chars = 2000;
};

using ActivityTest = std::function<bool(std::string_view session_id)>;

// Runs "list_threads" (that name) or "read_thread" (any other name); the result is compact JSON.
tovira::platform::Result<std::string> execute(const std::filesystem::path& home, std::string_view calling_session,
                                              std::string_view tool, std::string_view arguments,
                                              const ActivityTest& active);

std::optional<std::string> visible_user(const Message& message);
Json render_turn(const std::vector<const Message*>& turn, const ReadArgs& args);
std::string clip(std::string_view text, std::size_t chars);

// The tool definitions.
Json list_threads_definition();
Json read_thread_definition();

}  // namespace tovira_app_server::history::thread

// Short texts and lists for people, made from raw tool data: the first line of a text,
// a one-line summary of a tool call, and the web pages a tool result cites. Pure; bad
// input gives empty text or an empty list, never an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/common/shown.hpp"
#include "agent_server/history/message.hpp"

namespace tovira_app_server::history {

// The trimmed text up to its first line feed; longer than `limit` characters (Unicode
// scalar values), it keeps the first `limit` and gains "…".
std::string first_line(std::string_view text, std::size_t limit);

// How a person would describe the call: the question, the path, the search word, ...
std::string tool_summary(const ToolCall& call);
// The same summary's key and values when it is one of the server's texts (the collaboration
// tools, a question, an untitled script); none when the summary is the call's own data.
std::optional<common::Shown> tool_summary_shown(const ToolCall& call);

// The source objects {"title", "url", "snippet"} of the web search payloads in a tool's
// output ("web_search" and "*__web_search" tools: the whole output; "exec": the output and
// each of its lines), each address once, without its fragment. A stored list is returned
// as it is, even when empty.
std::vector<Json> sources(std::string_view tool_name, std::string_view output,
                          const std::optional<std::vector<Json>>& stored);

}  // namespace tovira_app_server::history

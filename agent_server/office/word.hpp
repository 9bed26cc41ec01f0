// The Word writers: a new document from Markdown-like text, and the replacement of one
// passage of text in an existing document that leaves every other byte in place.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/office/office.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::office::word {

// The cells of one trimmed table line.
std::vector<std::string> cells(std::string_view line);
// The children of w:body; `count` receives the number of numbered lists begun.
std::string body(std::string_view content, int& count);
// The complete package.
tovira::platform::Result<std::string> write(std::string_view content, std::string_view title);
// `package` with the one occurrence of `old_text` in the main document replaced. `stop`,
// asked as the main document is scanned, ends the work with "已中断" once it answers true.
tovira::platform::Result<std::string> replace(std::string_view package, std::string_view old_text,
                                              std::string_view new_text, const std::function<bool()>& stop = {});

}  // namespace tovira_app_server::office::word

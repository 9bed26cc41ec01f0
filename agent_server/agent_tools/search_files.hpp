// search_files: a depth-first walk below a workspace handle that matches lines of UTF-8
// files with a linear-time regular expression (RE2), filtered by a file-name glob, every
// limit fixed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent_server/workspace/workspace.hpp"
#include "platform/async/cancel.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::agent_tools {

struct SearchArgs {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> glob;
  uint64_t max_results = 100;
  // None when the object is not a valid record.
  static std::optional<SearchArgs> read(const Json& args);
};

// The search step: the result text or an error text.
tovira::platform::Result<std::string> search_step(const Workspace& w, std::string_view target, const SearchArgs& args,
                                                  const tovira::platform::async::CancellationToken& cancel,
                                                  bool external);

namespace search_files {
// Whether the whole-text shortcut may rule files out for this pattern: it must never drop a
// file that the line-by-line search would report.
bool prefilter_safe(std::string_view pattern);
// A file-name glob as a regular-expression text; the error text of a bad glob.
tovira::platform::Result<std::string> glob_regex(std::string_view glob);
}  // namespace search_files

}  // namespace tovira_app_server::agent_tools

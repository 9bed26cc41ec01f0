// What the model's exec or wait call collects while its cell runs: one record per tool call
// the script made, the usage and token counts those calls caused, the images that travel
// with the result, the files produced, the content parts for the page and the child outputs
// that were kept whole for paging. The bridge turns it into the call's adapter result.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent_server/turn/sampling.hpp"
#include "agent_server/turn/tool_call.hpp"

namespace tovira_app_server::turn {

inline constexpr std::size_t kChildRecordText = 8192;
inline constexpr std::size_t kCallImages = 2;

struct CodeEvidence {
  std::vector<Json> children;
  std::vector<usage::Event> usage;
  std::vector<std::string> images;  // standard Base64
  std::vector<std::string> artifacts;
  std::vector<Json> content;
  std::vector<std::pair<std::string, std::string>> retained;  // tool name, output id
  int64_t input = 0, output = 0, total = 0;

  // Folds a finished child call into the evidence; (failed, the text the script receives).
  std::pair<bool, std::string> record_child(ToolOutcome child);
  // Hands everything collected to the call's result.
  void into(AdapterResult& result);
};

}  // namespace tovira_app_server::turn

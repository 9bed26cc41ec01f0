// A Code Mode turn's context: the session's Code Mode state, the catalog of the tools its
// scripts call (rebuilt at every tool refresh) and the registry of parked cells, plus the
// code bridge that serves the model's exec and wait calls.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "agent_server/code_mode/catalog.hpp"
#include "agent_server/code_mode/cells.hpp"
#include "agent_server/code_mode/state.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_context.hpp"

namespace tovira_app_server::turn {

class McpMounted;

inline constexpr const char* kCodeCellsLeftRunning = texts::kCodeModeLeftovers;

class CodeContext {
 public:
  CodeContext(code_mode::State state, tovira::platform::async::Runtime& runtime)
      : state_(std::move(state)), cells_(runtime) {
    cells_.warm(state_);
  }

  const code_mode::State& state() const { return state_; }
  code_mode::Catalog catalog() const {
    std::lock_guard lock(mutex_);
    return catalog_;
  }
  // Also offered to the worker the turn's start brought up, so it sets the catalog up while
  // it waits instead of when its cell comes.
  void set_catalog(code_mode::Catalog catalog);
  // The model's answer asks for a script cell: the worker waiting for it readies itself while
  // the round is recorded and the cell set up.
  void rouse_worker() const;
  // The registry is touched only for one start, take or insert at a time.
  template <typename F>
  auto with_cells(F&& f) {
    std::lock_guard lock(mutex_);
    return f(cells_);
  }
  // Stops the cells still parked at the end of the turn; how many were still running.
  tovira::platform::async::Task<std::size_t> finish();

 private:
  code_mode::State state_;
  mutable std::mutex mutex_;
  code_mode::Catalog catalog_;
  code_mode::Cells cells_;
};

// Whether a tool may run in a script's parallel batch: the built-in read tools (view_image
// only for a model that takes images), never anything else here: tools of MCP servers
// always pass the approval policy, whatever their annotations claim.
bool parallel_code_read(std::string_view name, bool images);

// The adapter of the model's own calls in a Code Mode turn.
tovira::platform::async::Task<AdapterResult> code_adapter(ToolCallScope& scope);

}  // namespace tovira_app_server::turn

// Starting the MCP servers of a turn: one task per server, at most 8 starting at once, all
// under one deadline 12 seconds after the step began. Each start races its slot's
// retirement; outcomes are taken in completion order: a connection joins the turn's
// mounted set, a failure goes into the failure map under the server's name.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_server/turn/tool_texts.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/select.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/timer.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::turn {

inline constexpr std::size_t kMcpStartPermits = 8;
inline constexpr std::chrono::seconds kMcpMountDeadline{12};

// One enabled server with its pooled slot.
template <typename Connection>
struct ServerStart {
  std::string name;  // the label without surrounding white space, else the id
  // The slot's live connection, or a new one (with its own time limit), or why not.
  std::function<tovira::platform::async::Task<tovira::platform::Result<Connection>>()> acquire;
  tovira::platform::async::CancellationToken retirement;  // the slot's retirement signal
};

// Starts every server at once under `deadline`; `mount(index, connection)` receives each
// connection whose slot is still current, and `failures` each server's failure. Dropping
// the wait abandons the starts still running.
template <typename Connection>
tovira::platform::async::Task<void> start_servers(tovira::platform::async::Runtime& rt,
                                                  std::vector<ServerStart<Connection>> starts,
                                                  tovira::platform::async::Deadline deadline,
                                                  std::function<void(std::size_t, Connection)> mount,
                                                  std::map<std::string, std::string>& failures,
                                                  std::size_t permits = kMcpStartPermits) {
  namespace async = tovira::platform::async;
  using Started = tovira::platform::Result<Connection>;
  struct Outcome {
    std::size_t index;
    Started result;
  };
  auto limiter = std::make_shared<async::Semaphore>(permits);
  async::JoinSet<Outcome> set(rt);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    auto one = [limiter, start = starts[i], deadline, i]() -> async::Task<Outcome> {
      auto work = [limiter, &start]() -> async::Task<Started> {
        async::Permit permit = co_await limiter->acquire();
        if (!permit) co_return std::unexpected(std::string(mcp_texts::kStartCancelled));
        auto raced = co_await async::select(start.retirement, start.acquire());
        if (!raced.is_done()) co_return std::unexpected(std::string(mcp_texts::kConfigurationChanged));
        co_return std::move(raced).value();
      };
      auto bounded = co_await async::with_deadline(work(), deadline);
      if (!bounded.is_done()) co_return Outcome{i, std::unexpected(std::string(mcp_texts::kStartTimedOut))};
      co_return Outcome{i, std::move(bounded).value()};
    };
    set.spawn(std::move(one));
  }
  for (;;) {
    auto next = co_await set.join_next();  // never co_await inside a condition (g++ 12)
    if (!next) break;
    if (!*next) continue;  // aborted with the set
    Outcome& done = **next;
    if (done.result) {
      // A slot retired after its start finished gives up its connection silently.
      if (!starts[done.index].retirement.is_cancelled()) mount(done.index, std::move(*done.result));
    } else {
      failures[starts[done.index].name] = std::move(done.result).error().message;
    }
  }
}

}  // namespace tovira_app_server::turn

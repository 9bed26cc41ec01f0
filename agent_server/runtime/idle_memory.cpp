#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/idle_memory.hpp"

#include <malloc.h>

#include <algorithm>

#include "agent_server/runtime/runtime.hpp"
#include "agent_server/turn/history_cache.hpp"
#include "agent_server/turn/wire_cache.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/sqlite/idle_memory.hpp"

// jemalloc's control entry, present when the executable links it (or it is preloaded): the
// hand-back then asks it to purge, since glibc's malloc_trim only reaches glibc's own arenas.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value, std::size_t new_size)
    __attribute__((weak));

namespace tovira_app_server::runtime {

namespace async = tovira::platform::async;

namespace {

bool no_turn(const Runtime& rt) {
  std::lock_guard lock(shared_state(rt).active_turns_lock);
  return shared_state(rt).active_turns.empty();
}

// Of the parsed histories and wire forms kept of the last long conversations, only the one
// turned last stays, when it is long enough to be worth it: the others serve the rounds and
// queued turns of a burst over several sessions, and after it they are most of what the burst
// left live. The one long conversation a user goes on with between pauses keeps its own, which
// saves most of that turn's time, moved away from the pages the burst's turns shared with it.
int trim() {
  turn::history_cache::keep_last(kMinTextKeptIdle);
  turn::history_cache::compact_last();
  turn::wire_cache::keep_last(kMinTextKeptIdle);
  // The kept connections' page caches hold the last rows the burst read and wrote, long
  // conversations' rows among them, in blocks spread over pages the burst's others freed.
  tovira::platform::sqlite::release_idle_memory();
  give_back_free_pages();
  return 0;
}

// One at a time: the flag is set by whoever starts it and cleared as it ends.
async::Task<void> give_back_later(Runtime rt) {
  auto& idle = shared_state(rt).idle_memory;
  auto* executor = rt.executor();
  while (true) {
    async::Deadline at;
    {
      std::lock_guard lock(idle.lock);
      at = std::max(async::Clock::now() + kIdleBeforeGiveBack, idle.last + kGiveBackInterval);
    }
    co_await async::sleep_until(at);
    bool was_idle = no_turn(rt);
    if (was_idle) {
      // malloc_trim walks every arena, each under its lock: on the pool, off the io threads,
      // and only once the turns have stopped, so no turn's allocations wait for it.
      co_await executor->spawn_blocking(trim);
      std::lock_guard lock(idle.lock);
      idle.last = async::Clock::now();
      idle.turns = 0;
    }
    std::lock_guard lock(idle.lock);
    // A chain that ended while this one found a turn running left the hand-back to it.
    if (was_idle || idle.turns < kTurnsBeforeGiveBack || !no_turn(rt)) {
      idle.pending = false;
      co_return;
    }
  }
}

}  // namespace

bool give_back_free_pages() {
  bool purged = false;
  if (mallctl) {
    // Every arena's unused dirty pages, whatever their decay time has left; "4096" is
    // jemalloc's MALLCTL_ARENAS_ALL. The thread's own cache goes first, or what it holds
    // keeps the pages under it.
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    purged = mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0) == 0;
  }
  // Harmless when glibc's allocator is not the one in use: its arenas are then all but empty.
  malloc_trim(0);
  return purged;
}

void give_back_when_idle(const Runtime& rt, std::size_t turns) {
  auto* executor = rt.executor();
  if (!executor) return;
  auto& idle = shared_state(rt).idle_memory;
  {
    std::lock_guard lock(idle.lock);
    idle.turns += turns;
    if (idle.pending || idle.turns < kTurnsBeforeGiveBack) return;
    idle.pending = true;
  }
  executor->spawn(give_back_later(rt));
}

}  // namespace tovira_app_server::runtime

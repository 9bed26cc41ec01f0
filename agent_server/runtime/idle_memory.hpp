// Memory a burst of turns freed goes back to the system once the runtime is idle.
#pragma once

#include <chrono>
#include <cstddef>

namespace tovira_app_server::runtime {

class Runtime;

// How long no turn may run before memory is handed back, at least how far apart two
// hand-backs are, and how many turns must have ended since the last one: a single turn at a
// time keeps what it freed for the next, whose long conversation would fault it in again.
inline constexpr std::chrono::milliseconds kIdleBeforeGiveBack{250};
inline constexpr std::chrono::milliseconds kGiveBackInterval{1000};
inline constexpr std::size_t kTurnsBeforeGiveBack = 8;
// The parsed history and wire form of the conversation turned last stay over the pause only
// from this stored length: a shorter one parses and renders again in a few milliseconds,
// next to a model's answer, and kept it holds about ten times its length.
inline constexpr std::size_t kMinTextKeptIdle = 256 * 1024;

// Returns the allocator's free pages to the system: jemalloc's purge of every arena when the
// executable uses jemalloc (true then), and glibc's malloc_trim in any case.
bool give_back_free_pages();

// Called as a session's chain of `turns` turns ends: once no turn has run for
// kIdleBeforeGiveBack, the turn's caches of long conversations are dropped and the
// allocator's free pages are returned, on the blocking pool.
void give_back_when_idle(const Runtime& rt, std::size_t turns);

}  // namespace tovira_app_server::runtime

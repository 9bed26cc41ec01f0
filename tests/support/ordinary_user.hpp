// Cases that confine what a child or a copy may reach run as an ordinary user too: the tests
// run as root in CI, and root passes the permission checks an ordinary user meets.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tovira::testing {

// Runs `body` as the current user and, when that is root, once more in a forked child that
// first drops to "nobody" (no supplementary groups). The child's failures are printed as
// usual and fail the calling test. `body` makes its own files (a TempHome of its own), so
// that the ordinary user owns them; the child starts without the caller's threads.
void as_each_user(const std::function<void()>& body);

}  // namespace tovira::testing

namespace tovira::testing {

// As `as_each_user`, but the ordinary user's run is a new process: the running test
// program started again for the current test alone, as "nobody", with `environment` added.
// For cases that start whole runtimes, whose process-wide pools and clients a forked child
// would hold without their threads. `body` runs there exactly as here; `ordinary_child()`
// tells the two apart (for instance to reuse a server the first run started).
void as_each_user_in_new_process(const std::function<void()>& body,
                                 const std::vector<std::pair<std::string, std::string>>& environment = {});
// Whether this process is such a run.
bool ordinary_child();

}  // namespace tovira::testing

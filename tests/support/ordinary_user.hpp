// Cases that confine what a child or a copy may reach run as an ordinary user too: the tests
// run as root in CI, and root passes the permission checks an ordinary user meets.
#pragma once

#include <functional>

namespace tovira::testing {

// Runs `body` as the current user and, when that is root, once more in a forked child that
// first drops to "nobody" (no supplementary groups). The child's failures are printed as
// usual and fail the calling test. `body` makes its own files (a TempHome of its own), so
// that the ordinary user owns them; the child starts without the caller's threads.
void as_each_user(const std::function<void()>& body);

}  // namespace tovira::testing

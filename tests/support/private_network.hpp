// A network of this test program's own. WebKitWebDriver and the automation door of the
// application it drives listen on loopback, where every local user can connect to them and,
// through them, run the page's commands as the test's user (root in CI). A program that
// starts them therefore moves, as it starts and before it has any thread, into a network
// namespace of its own with only its loopback interface: the driver, the application, the
// fakes and the test all meet there, and no other user's program can reach any of them.
// Children it starts (its reruns included) stay in it.
#pragma once

#include <string>

namespace tovira::testing {

// Whether this program runs in a network of its own; when not, why (private_network_error).
bool private_network();
const std::string& private_network_error();

// A descriptor of the network the program started in, where every other local user is;
// -1 when there is none to go back to (a rerun, which started inside).
int outside_network();

// The variable that tells a program started again from this one that it is inside already.
inline constexpr const char* kPrivateNetworkVariable = "TOVIRA_TEST_PRIVATE_NETWORK";

}  // namespace tovira::testing

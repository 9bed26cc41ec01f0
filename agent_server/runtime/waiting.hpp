// Methods the page may send (the desktop lets them through) that no table answers yet: each
// waits for the subsystem named beside its group. They are answered "method not found" by
// the server front until then. A subsystem that lands binds its methods in the runtime's
// table (method_table.cpp) and takes its names off this list; the agreement test fails
// while a name is on both, or on neither.
#pragma once

#include <array>
#include <string_view>

namespace tovira_app_server::runtime {

// Sized by its names, so taking one off never leaves an empty name behind. Every method
// the page may send is answered now.
inline constexpr std::array<std::string_view, 0> kWaitingMethods{};

}  // namespace tovira_app_server::runtime

// Methods the page may send (the desktop lets them through) that no table answers yet: each
// waits for the subsystem named beside its group. They are answered "method not found" by
// the server front until then. A subsystem that lands binds its methods in the runtime's
// table (method_table.cpp) and takes its names off this list; the agreement test fails
// while a name is on both, or on neither.
#pragma once

#include <array>
#include <string_view>

namespace tovira_app_server::runtime {

inline constexpr std::array<std::string_view, 19> kWaitingMethods = {
    // Messaging channels (WeChat and the others).
    "channel/authorize",
    "channel/bindings",
    "channel/connectionCreate",
    "channel/connectionDelete",
    "channel/connectionRename",
    "channel/revoke",
    "channel/status",
    "wechat/loginPoll",
    "wechat/loginStart",
    // Plugins and the configuration cards they put to the page (mail settings included).
    "plugin/delete",
    "plugin/install",
    "plugin/setConfig",
    // Web search providers.
    "search/create",
    "search/delete",
    "search/list",
    "search/test",
    "search/update",
};

}  // namespace tovira_app_server::runtime

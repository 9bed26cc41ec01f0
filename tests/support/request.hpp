// One request through a runtime's whole entry, as a host serves it: the frame dispatched,
// a later answer awaited, and the reply envelope given back.
#pragma once

#include <string>
#include <string_view>

#include "agent_server/runtime/runtime.hpp"
#include "platform/json/json.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira::testing {

using tovira::platform::json::Json;

// The reply envelope of the frame (null when it got none). A later answer runs on
// `executor`, or on an asynchronous runtime of its own when none is given.
Json answer_frame(const tovira_app_server::runtime::Runtime& runtime, std::string_view frame,
                  tovira::platform::async::Runtime* executor = nullptr,
                  tovira_app_server::runtime::EventSink events = {});
// The same for {"jsonrpc":"2.0","id":1,"method":method,"params":params}.
Json request(const tovira_app_server::runtime::Runtime& runtime, std::string_view method, const Json& params,
             tovira::platform::async::Runtime* executor = nullptr, tovira_app_server::runtime::EventSink events = {});
// The envelope's result, or its error's message as a JSON string.
Json result_or_message(const Json& envelope);

}  // namespace tovira::testing

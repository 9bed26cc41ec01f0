// The plugins' owners as the plugin rows reach them (plugin_requests.cpp routes each request
// to the owner its uuid names): the built-in e-mail plugin's operations (mail_requests.cpp).
// The other owners (Computer Use, the chat channels, the installed plugins) are reached
// through their stores directly.
#pragma once

#include "agent_server/rpc/rpc.hpp"
#include "agent_server/runtime/runtime.hpp"

namespace tovira_app_server::runtime::plugins {

rpc::Answer<Json> mail_listing(const Path& database);  // {"plugins": [the e-mail plugin]}
rpc::Answer<Json> mail_config(const Path& database, const Json& params);
rpc::Answer<Json> mail_toggle(const Path& database, const Json& params);
rpc::Answer<Json> mail_save(const Path& database, const Json& params);
rpc::Answer<Json> mail_test(const Path& database, const Json& params);

}  // namespace tovira_app_server::runtime::plugins

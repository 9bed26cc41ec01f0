/*
 * Feeds raw frames through decoding and dispatch to a runtime built over a temporary home, and
 * inspects its sessions database with the sqlite3 command-line tool. The home has to exist before
 * the runtime, which is given paths inside it.
 */
#include "tests/support/server_harness.hpp"

#include "platform/json/json.hpp"

namespace tovira::testing {

ServerHarness::ServerHarness()
    : runtime_(tovira_app_server::runtime::Runtime::create(home_.path() / ".config" / "tovira" / "agent-home",
                                                           home_.path() / "tovira.db")) {}

tovira_app_server::runtime::Dispatch ServerHarness::dispatch(const std::string& frame) {
  return runtime_.requests().dispatch(tovira_app_server::rpc::decode(frame));
}

std::string ServerHarness::send(const std::string& frame) {
  auto d = runtime_.requests().dispatch(tovira_app_server::rpc::decode(frame));
  if (!d.response) return "";
  return tovira::platform::json::dump(*d.response);
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string ServerHarness::sql(const std::string& statements) const {
  return run_command("sqlite3 " + shell_quote(database().string()) + " " + shell_quote(statements));
}

}  // namespace tovira::testing

// Small fixtures shared by the provider tests: environment guards, an application
// database in a temporary directory, and frames through the runtime.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/json/json.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/server_harness.hpp"

namespace provider_tests {

using Json = tovira::platform::json::Json;

using tovira::testing::EnvGuard;

inline Json J(const std::string& s) { return tovira::platform::json::parse(s).value(); }

// A runtime over a temporary home with the master key variables cleared, so the key file
// beside tovira.db is what every test uses unless it says otherwise.
class ProviderServer {
 public:
  ProviderServer() : master_("TOVIRA_MASTER_KEY", std::nullopt), inline_key_("TOVIRA_LLM_KEY", std::nullopt) {}

  std::filesystem::path database() const { return harness_.temp().path() / "tovira.db"; }
  std::filesystem::path key_file() const { return harness_.temp().path() / "secret.key"; }

  // The reply of one request.
  Json call(const std::string& method, const Json& params) {
    Json frame = Json::object();
    frame["jsonrpc"] = "2.0";
    frame["id"] = 1;
    frame["method"] = method;
    frame["params"] = params;
    return J(harness_.send(tovira::platform::json::dump(frame)));
  }
  Json result(const std::string& method, const Json& params) {
    Json reply = call(method, params);
    return reply.contains("result") ? reply["result"] : reply;
  }
  // The error message of a refused request, or "" when it succeeded.
  std::string refusal(const std::string& method, const Json& params) {
    Json reply = call(method, params);
    return reply.contains("error") ? reply["error"]["message"].get<std::string>() : std::string();
  }
  // Output of the sqlite3 shell on the application database.
  std::string sql(const std::string& statements) const {
    return tovira::testing::run_command("sqlite3 " + tovira::testing::shell_quote(database().string()) + " " +
                                        tovira::testing::shell_quote(statements));
  }
  tovira::testing::ServerHarness& harness() { return harness_; }

 private:
  EnvGuard master_;
  EnvGuard inline_key_;
  tovira::testing::ServerHarness harness_;
};

inline mode_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline const std::string kOtherKeyHex = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

}  // namespace provider_tests

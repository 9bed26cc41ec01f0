// A sessions database with one session on an inline model, and turn services on a pinned clock.
#pragma once

#include <stdlib.h>

#include <string>

#include "agent_server/turn/admission.hpp"
#include "platform/json/json.hpp"
#include "tests/support/server_harness.hpp"

namespace turn_test {

namespace json = tovira::platform::json;
using json::Json;

// Malformed text makes value() throw, so a typing error in a test's JSON ends that test at once.
inline Json J(const std::string& s) { return json::parse(s).value(); }

class TurnFixture {
 public:
  // 2024-03-14 09:30:00 UTC, a Thursday.
  static constexpr int64_t kNow = 1710408600000;

  // The time zone is set for the whole process and isn't restored afterwards.
  TurnFixture() : clock_(kNow) { setenv("TZ", "UTC", 1); }

  // The extra text lands inside params after the model object, so it must begin with a comma, as
  // in ,"title":"Chat".
  std::string start(const std::string& extra = "") {
    std::string params =
        R"({"model":{"model":"m1","baseUrl":"http://127.0.0.1:9/v1","apiProtocol":"chat-completions"})" + extra + "}";
    auto v = J(h.send(R"({"id":1,"method":"session/start","params":)" + params + "}"));
    return v["result"]["sessionId"].get<std::string>();
  }

  // The returned services point at this fixture's clock_ and must not outlive it. Advancing the
  // clock is seen through copies made earlier.
  tovira_app_server::runtime::TurnServices services() {
    auto s = h.runtime().turn_services();
    s.clock = &clock_;
    return s;
  }

  // busy is only what the caller says; it is not worked out from the database.
  std::expected<tovira_app_server::turn::Admission, tovira_app_server::turn::TurnError> admit(const std::string& params,
                                                                                              bool busy) {
    return tovira_app_server::turn::admit_input(h.agent_home(), h.runtime().database(), services(), J(params), busy);
  }

  tovira::testing::ServerHarness h;
  tovira::platform::time::ManualClock clock_;
};

}  // namespace turn_test

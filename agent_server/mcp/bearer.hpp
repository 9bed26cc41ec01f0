// The seam between the MCP client and the OAuth sign-in of HTTP servers: a bearer is one
// access token for one protected resource; the source hands out the current one for an
// address (refreshed first when it is about to expire).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp {

class Bearer {
 public:
  virtual ~Bearer() = default;
  virtual std::string access_token() const = 0;
  // The server refused the token: it no longer counts as current.
  virtual void reject() = 0;
  virtual bool is_current() const = 0;
};

class BearerSource {
 public:
  virtual ~BearerSource() = default;
  virtual tovira::platform::async::Task<tovira::platform::Result<std::shared_ptr<Bearer>>> bearer(std::string url) = 0;
};

}  // namespace tovira_app_server::mcp

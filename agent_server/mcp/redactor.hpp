// Masking of an MCP server's secrets in everything that goes from the server towards the
// model, the page or the transcript. Only values that look like credentials are secrets:
// Authorization and Cookie headers, header and environment names holding KEY, TOKEN,
// SECRET or PASS, the query values of the address, "--name=value" arguments of 8 bytes or
// more, and the OAuth access token; ordinary text of the row (a path, a label, a command)
// is never masked, so the server's output stays readable.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace tovira_app_server::mcp {

struct Server;

class Redactor {
 public:
  Redactor() = default;
  static Redactor for_server(const Server& server, const std::optional<std::string>& bearer_token);
  static Redactor of(std::vector<std::string> secrets);

  bool empty() const { return !secrets_ || secrets_->empty(); }
  // Every occurrence of a secret (the longest at the leftmost place, never overlapping)
  // becomes "[REDACTED]".
  std::string text(std::string_view in) const;
  void value(tovira::platform::json::Json& v) const;
  // Whether `in` holds any secret.
  bool touches(std::string_view in) const;

 private:
  struct Table {
    std::vector<std::string> list;                      // sorted, unique
    std::array<std::vector<std::size_t>, 256> by_byte;  // first byte -> indices, longest first
    bool empty() const { return list.empty(); }
  };
  std::shared_ptr<const Table> secrets_;
};

}  // namespace tovira_app_server::mcp

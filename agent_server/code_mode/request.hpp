// The host requests a running script makes, shared by the in-process engine, the worker's
// frames and the cell host. Kept free of heavy headers: every part of Code Mode includes it.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>
#include "platform/result/result.hpp"

namespace tovira_app_server::code_mode {

// One tool call as the script names it (the JavaScript-facing name).
struct Invocation {
  std::string name;
  std::string arguments;  // JSON text
  bool operator==(const Invocation&) const = default;
};

namespace request {
struct Invoke {
  std::string name;
  std::string arguments;
  bool operator==(const Invoke&) const = default;
};
struct InvokeBatch {
  std::vector<Invocation> calls;
  bool operator==(const InvokeBatch&) const = default;
};
struct NextBatchResult {
  bool operator==(const NextBatchResult&) const = default;
};
struct Output {
  std::string text;
  bool request_yield = false;
  bool truncated = false;
  bool operator==(const Output&) const = default;
};
struct Media {
  std::string kind;  // "image", "generatedImage" or "audio"
  std::string value;
  bool operator==(const Media&) const = default;
};
struct Store {
  std::string key;
  std::string value;
  bool operator==(const Store&) const = default;
};
struct Load {
  std::string key;
  bool operator==(const Load&) const = default;
};
}  // namespace request

using Request = std::variant<request::Invoke, request::InvokeBatch, request::NextBatchResult, request::Output,
                             request::Media, request::Store, request::Load>;

// The answer to one request: a success text or a failure text.
using Reply = tovira::platform::Result<std::string>;

}  // namespace tovira_app_server::code_mode

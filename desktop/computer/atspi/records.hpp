// The records the accessibility worker and the desktop host pass to each other: nodes,
// window targets, element fingerprints, descriptors and bindings, read snapshots, element
// commands and the worker's request, each with its JSON form. The window query and the
// typing target are the host contract's own records, taken from the server side's header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_server/computer/targets.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::computer::accessibility {

using Json = tovira::platform::json::Json;
using tovira::platform::Result;

// One accessible object: (bus name, object path).
struct Node {
  std::string bus;
  std::string path;
  bool operator==(const Node&) const = default;
};
inline constexpr const char* kNullPath = "/org/a11y/atspi/null";

// The X11 identity of a window: its cleaned title and inner frame (x, y, width, height).
struct Target {
  std::string title;
  std::array<int32_t, 4> frame{};
  bool operator==(const Target&) const = default;
};

using Digest = std::array<uint8_t, 32>;

struct Fingerprint {
  uint32_t role = 0;
  std::array<int32_t, 4> frame{};
  Digest label{};
  Digest identifier{};
  bool operator==(const Fingerprint&) const = default;
};

struct Descriptor {
  Node node;
  Fingerprint fingerprint;
  std::optional<int32_t> click;
  std::optional<Digest> baseline;
};

struct Binding {
  std::string bus_id;
  Node root;
  Target target;
  Descriptor descriptor;
};

struct Bound {
  uint64_t index = 0;
  bool click = false;
  bool edit = false;
  Json data;  // a Binding, kept unopened by the host
};

struct Snapshot {
  Json state;
  std::vector<Bound> bindings;
};

struct SetValue {
  std::string text;
};
using Operation = std::variant<std::monostate, SetValue>;  // monostate: Click

struct Command {
  uint32_t pid = 0;
  uint32_t window_id = 0;
  Json binding;
  Operation operation;
};

using tovira_app_server::computer::InputTarget;
using tovira_app_server::computer::WindowQuery;

struct ReadRequest {
  WindowQuery query;
};
struct ApplyRequest {
  Command command;
};
struct TypeTextRequest {
  InputTarget target;
  std::string text;
};
using Request = std::variant<ReadRequest, ApplyRequest, TypeTextRequest>;

Json to_json(const Node& node);
Json to_json(const Target& target);
Json to_json(const Fingerprint& fingerprint);
Json to_json(const Descriptor& descriptor);
Json to_json(const Binding& binding);
Json to_json(const Bound& bound);
Json to_json(const Snapshot& snapshot);
Json to_json(const Operation& operation);
Json to_json(const Command& command);
Json to_json(const WindowQuery& query);
Json to_json(const InputTarget& target);
Json to_json(const Request& request);

Result<Node> node_from(const Json& value);
Result<Target> target_from(const Json& value);
Result<Fingerprint> fingerprint_from(const Json& value);
Result<Descriptor> descriptor_from(const Json& value);
Result<Binding> binding_from(const Json& value);
Result<Bound> bound_from(const Json& value);
Result<Snapshot> snapshot_from(const Json& value);
Result<Operation> operation_from(const Json& value);
Result<Command> command_from(const Json& value);
Result<WindowQuery> window_query_from(const Json& value);
Result<InputTarget> input_target_from(const Json& value);
Result<Request> request_from(const Json& value);

}  // namespace tovira_desktop::computer::accessibility

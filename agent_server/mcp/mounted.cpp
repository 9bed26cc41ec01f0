/*
 * Holds the tools of a turn's connected servers under generated names, lists them for the model
 * and forwards calls to them. add binds a server and lists its catalog; refresh later asks the
 * bindings that need it for a new catalog and hands the outcomes to update_catalogs, which alone
 * replaces or withdraws tools. Each tool keeps the generation of the catalog it came from, so a
 * handle obtained before a refresh can be told from a current one. Text bound for the model or the
 * user passes through the redactor of the connection it belongs to.
 */
#include "agent_server/mcp/mounted.hpp"

#include "agent_server/mcp/texts.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::mcp {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;

namespace {

// The first `limit` characters, each ASCII letter, digit or "-" kept and every other
// character (a whole UTF-8 sequence) written as "_".
std::string readable(std::string_view s, std::size_t limit) {
  // Counts characters, not bytes: `count` rises once per sequence while `i` skips its whole
  // length. "é1" is three bytes and gives "_1". A stray continuation or invalid lead byte counts
  // as one character, so the loop always advances.
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < limit; ++count) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    bool keep = len == 1 && (std::isalnum(c) || c == '-');
    out += keep ? static_cast<char>(c) : '_';
    i += len;
  }
  return out;
}

}  // namespace

std::string function_name(const std::string& server_id, const std::string& server_name, const std::string& tool_name,
                          const Redactor& redactor) {
  // The hash tells apart tools whose readable parts coincide: "a.b" and "a_b" both read "a_b". The
  // zero byte keeps the pairs ("ab", "c") and ("a", "bc") from hashing alike. The id and raw tool
  // name are hashed, not the display name, and the result has at most 5 + 17 + 2 + 25 + 1 + 12 =
  // 62 characters.
  std::string material = server_id;
  material.push_back('\0');
  material += tool_name;
  std::string hex = tovira::platform::crypto::sha256_hex(material).substr(0, 12);
  return "mcp__" + readable(redactor.text(server_name), 17) + "__" + readable(redactor.text(tool_name), 25) + "_" + hex;
}

turn::McpCallOutput bounded(std::string text, bool is_error) {
  turn::McpCallOutput out;
  out.is_error = is_error;
  if (text.size() > kOutputCap) {
    // Cutting at the exact byte could split a UTF-8 sequence, so the length is first rounded down
    // to a boundary. The cut is reported through `complete`.
    text.resize(ptext::floor_char_boundary(text, kOutputCap));
    out.complete = false;
  }
  out.text = std::move(text);
  return out;
}

tovira::platform::Result<std::string> result_text(const Json& result, bool nested, const Redactor& redactor) {
  const Json* content = json::get(result, "content");
  const Json* structured = json::get(result, "structuredContent");
  bool has_structured = structured && !structured->is_null();
  std::vector<std::string> texts;
  bool other = false;
  if (content && content->is_array()) {
    for (const Json& block : *content) {
      if (json::get_str(block, "type") == "text") {
        if (auto t = json::get_str(block, "text")) texts.emplace_back(*t);
      } else {
        other = true;
      }
    }
  }
  // With text blocks alone, a nested call takes the same path as a plain one. Otherwise the whole
  // result is redacted in a copy, since the caller's value is const, and returned as JSON.
  if (nested && (has_structured || other)) {
    Json whole = result;
    redactor.value(whole);
    return json::dump(whole);
  }
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += '\n';
    joined += texts[i];
  }
  std::string text;
  // Texts "a" and "b" with a structured value {"x":1} give three lines: a, b and {"x":1}. Without
  // a structured value, non-text blocks are mentioned only when there is no text block at all.
  if (has_structured) {
    Json value = *structured;
    redactor.value(value);
    text = texts.empty() ? json::dump(value) : joined + "\n" + json::dump(value);
  } else if (texts.empty() && other) {
    text = texts::kNonText;
  } else {
    text = std::move(joined);
  }
  // Runs over the joined text, so the blocks and the separators between them are seen as one
  // string.
  return redactor.text(text);
}

bool MountedTool::read_only() const {
  const Json* annotations = json::get(tool_, "annotations");
  if (!annotations || !annotations->is_object()) return false;
  const Json* hint = json::get(*annotations, "readOnlyHint");
  // Only a boolean true counts. A missing hint, or one of another type, leaves the tool treated as
  // one that may write.
  return hint && hint->is_boolean() && hint->get<bool>();
}

std::string MountedTool::target() const {
  const Redactor& r = binding_.connection->redactor();
  return r.text(binding_.server_name) + " · " + r.text(json::get_str(tool_, "name").value_or(""));
}

std::string MountedTool::usage_source() const {
  return "mcp:" + binding_.connection->redactor().text(binding_.server_name);
}

// The checks go from the most specific reason to the least: a drop reason would otherwise be
// hidden by the general "unavailable". The generation comes last and catches a handle kept across
// a refresh, whose description or schema may no longer hold.
std::optional<std::string> MountedTool::check_available() const {
  // A server the client dropped says why, for as long as its tools are asked for.
  if (auto reason = binding_.connection->drop_reason()) return reason;
  if (binding_.slot->is_retired() || binding_.connection->is_closed()) return std::string(texts::kUnavailable);
  if (binding_.connection->generation() != generation_) return std::string(texts::kCatalogChanged);
  return std::nullopt;
}

std::string MountedTool::redact(std::string_view text) const { return binding_.connection->redactor().text(text); }

async::Task<tovira::platform::Result<turn::McpCallOutput>> MountedTool::call(Json arguments, bool nested) {
  // The local copy keeps the connection alive while the request is suspended. Nothing after the
  // await reads a member of this tool, so the binding may change meanwhile.
  auto connection = binding_.connection;
  Json params = Json::object();
  params["name"] = json::get_str(tool_, "name").value_or("");
  params["arguments"] = std::move(arguments);
  auto answered = co_await async::with_deadline(connection->session().request("tools/call", std::move(params)),
                                                async::deadline_after(kCallTimeout));
  // The deadline ends the wait here; interrupt then tells the connection that the call has been
  // given up.
  if (!answered.is_done()) {
    connection->interrupt();
    co_return std::unexpected(std::string(texts::kCallTimedOut));
  }
  Session::Result answer = std::move(answered).value();
  if (!answer) {
    // An error reported by the server itself leaves the connection alone. The kinds that reach the
    // interrupt below are neither this one nor an unreadable answer.
    if (answer.error().kind == RpcError::Kind::Remote) co_return std::unexpected(std::string(texts::kToolError));
    // The server answered, but not readably: the call fails at once and the session goes on.
    if (answer.error().kind == RpcError::Kind::Unreadable)
      co_return std::unexpected(std::string(texts::kResultUnreadable));
    // The token is rejected before the interrupt, so the bearer already knows of the refusal when
    // the connection is told to stop.
    if (answer.error().kind == RpcError::Kind::AuthRequired && connection->bearer()) connection->bearer()->reject();
    connection->interrupt();
    // The call ended because the client dropped its server: that is what happened to it.
    if (auto reason = connection->drop_reason()) co_return std::unexpected(std::move(*reason));
    co_return std::unexpected(std::string(texts::kCallFailed));
  }
  if (!answer->is_object()) co_return std::unexpected(std::string(texts::kResultUnreadable));
  auto text = result_text(*answer, nested, connection->redactor());
  if (!text) co_return std::unexpected(text.error());
  // A missing or non-boolean isError reads as success.
  const Json* flag = json::get(*answer, "isError");
  co_return bounded(std::move(*text), flag && flag->is_boolean() && flag->get<bool>());
}

// The tools share one generation, taken together with the list itself. A name listed twice by a
// server yields the same key, and the later entry replaces the earlier.
void Mounted::add_tools(const Binding& binding) {
  auto [generation, tools] = binding.connection->catalog();
  const Redactor& redactor = binding.connection->redactor();
  for (Json& tool : tools) {
    std::string name(json::get_str(tool, "name").value_or(""));
    // A tool whose own name holds a secret is not offered at all.
    if (redactor.touches(name)) continue;
    std::string key = function_name(binding.server_id, binding.server_name, name, redactor);
    tools_[key] = std::make_shared<MountedTool>(binding, std::move(tool), generation);
  }
}

void Mounted::add(const Server& server, std::shared_ptr<reuse::Slot> slot, std::shared_ptr<Connection> connection) {
  Binding binding{server.id, server.name(), std::move(slot), std::move(connection)};
  // The binding is moved into the map last, because the tools copy it and the status line reads
  // its name.
  add_tools(binding);
  status_[binding.server_name] = "";
  bindings_[server.id] = std::move(binding);
}

bool Mounted::usable(const Binding& binding) const {
  return !binding.slot->is_retired() && !binding.connection->is_closed();
}

void Mounted::update_catalogs(const std::map<std::string, std::optional<std::string>>& outcomes) {
  for (const auto& [id, outcome] : outcomes) {
    auto it = bindings_.find(id);
    if (it == bindings_.end()) continue;
    // The binding is taken out first and put back only if the server is still usable; a server
    // that is not loses its binding here. Ids without a binding are skipped.
    Binding binding = std::move(it->second);
    bindings_.erase(it);
    bool live = usable(binding);
    // Old tools go when the server is dead or has a fresh catalog. A live server whose refresh
    // failed keeps its tools and merely gets the failure as its status.
    if (!live || !outcome) {
      // The tools of a server the client dropped stay findable, leaving the model's list, so a
      // later call of one says why instead of naming no tool.
      bool dropped = !live && binding.connection->drop_reason();
      for (auto t = tools_.begin(); t != tools_.end();) {
        if (t->second->server_id() != id) {
          ++t;
          continue;
        }
        if (dropped) gone_[t->first] = t->second;
        // erase returns the next element, so this branch must not advance the iterator itself.
        t = tools_.erase(t);
      }
    }
    if (live && !outcome) {
      add_tools(binding);
      status_[binding.server_name] = "";
      bindings_[id] = std::move(binding);
    } else if (live) {
      status_[binding.server_name] = *outcome;
      bindings_[id] = std::move(binding);
    } else {
      // The refresh failure takes precedence, then the drop reason, then the general closing text.
      status_[binding.server_name] =
          outcome ? *outcome : binding.connection->drop_reason().value_or(texts::kConnectionClosed);
    }
  }
}

// The map is sorted by name, so an unchanged tool set is listed in the same order each time. Tools
// in gone_ are left out, and a tool without a schema gets an empty object.
std::vector<Json> Mounted::definitions() const {
  std::vector<Json> out;
  for (const auto& [name, tool] : tools_) {
    const Redactor& r = tool->connection().redactor();
    Json d = Json::object();
    d["name"] = name;
    d["description"] = r.text(json::get_str(tool->tool(), "description").value_or(""));
    const Json* schema = json::get(tool->tool(), "inputSchema");
    Json parameters = schema ? *schema : Json::object();
    r.value(parameters);
    d["parameters"] = std::move(parameters);
    out.push_back(std::move(d));
  }
  return out;
}

// Returns false when no server needed a refresh and true once outcomes were applied, even if they
// were all failures. The maps change only after the collection ends, so the tasks never touch
// them.
async::Task<bool> Mounted::refresh() {
  struct Pick {
    std::string id;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<reuse::Slot> slot;
  };
  std::vector<Pick> picks;
  // A retired slot is picked too, although it is not refreshed: its outcome is what makes
  // update_catalogs withdraw its tools.
  for (const auto& [id, b] : bindings_)
    if (b.slot->is_retired() || b.connection->needs_refresh()) picks.push_back({id, b.connection, b.slot});
  if (picks.empty()) co_return false;
  using Outcome = std::pair<std::string, std::optional<std::string>>;
  async::JoinSet<Outcome> set(*rt_);
  for (auto& pick : picks) {
    // The pick is captured by value, so the closure owns the connection and slot. The closure is
    // handed over, not a task made from it, because a lambda coroutine's captures live in the
    // closure and must outlast its suspensions.
    auto one = [pick]() -> async::Task<Outcome> {
      if (pick.slot->is_retired()) co_return Outcome{pick.id, std::string(texts::kConfigurationChanged)};
      auto done = co_await async::with_deadline(pick.connection->refresh(), async::deadline_after(kRefreshTimeout));
      if (!done.is_done()) co_return Outcome{pick.id, std::string(texts::kRefreshTimedOut)};
      auto result = std::move(done).value();
      if (!result) co_return Outcome{pick.id, result.error().message};
      co_return Outcome{pick.id, std::nullopt};
    };
    set.spawn(std::move(one));
  }
  std::map<std::string, std::optional<std::string>> outcomes;
  for (;;) {
    auto next = co_await set.join_next();
    if (!next) break;
    if (!*next) break;  // a task that ended without an outcome stops the collection
    // A server with no entry here is left as it was by update_catalogs.
    outcomes[(**next).first] = (**next).second;
  }
  update_catalogs(outcomes);
  co_return true;
}

std::shared_ptr<turn::McpTool> Mounted::get(std::string_view name) const {
  // The current tools are searched first, so a name mounted again hides its withdrawn predecessor.
  // An unknown name gives null.
  if (auto it = tools_.find(name); it != tools_.end()) return it->second;
  if (auto it = gone_.find(name); it != gone_.end()) return it->second;
  return nullptr;
}

std::string Mounted::redact_command_output(std::string text) const {
  // Each pass works on the output of the one before, so text holding secrets of two bound servers
  // goes through both redactors.
  for (const auto& [id, b] : bindings_) text = b.connection->redactor().text(text);
  return text;
}

}  // namespace tovira_app_server::mcp

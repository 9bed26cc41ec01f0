#include "agent_server/context/archive.hpp"

#include <optional>
#include <vector>

#include "agent_server/chat_model/image.hpp"
#include "agent_server/common/texts.hpp"
#include "agent_server/context/texts.hpp"
#include "agent_server/context/store.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/tool_output/tool_output.hpp"
#include "agent_server/turn_store/store.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::context {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

constexpr const char* kInvalid = texts::kArchiveInvalid;
constexpr const char* kNoSession = common::texts::kNoSuchSession;
constexpr const char* kKeepTooMany = texts::kArchiveKeepTooMany;
constexpr const char* kBadSummary = texts::kArchiveBadSummary;
constexpr const char* kNoCandidate = texts::kArchiveNoCandidate;
constexpr const char* kSummaryTooLong = texts::kArchiveSummaryTooLong;
constexpr const char* kReplacement =
    "[Model summary of archived tool output. Read output_id={} for the original observation.]\n{}";
constexpr std::size_t kMaxListed = 16;
constexpr uint64_t kMaxKeep = 16;

enum class Action { List, Archive, DropPreviews };

struct Request {
  Action action = Action::List;
  std::string id;
  std::string summary;
  std::optional<uint64_t> keep_recent;
};

std::optional<Request> read_request(std::string_view arguments) {
  auto value = json::parse_strict(arguments);
  if (!value) return std::nullopt;
  Request r;
  const Json* action = nullptr;
  std::vector<const Json*> rest;
  if (value->is_array()) {
    if (value->empty()) return std::nullopt;
    action = &(*value)[0];
    for (std::size_t i = 1; i < value->size(); ++i) rest.push_back(&(*value)[i]);
  } else if (value->is_object()) {
    action = json::get(*value, "action");
  } else {
    return std::nullopt;
  }
  if (!action || !action->is_string()) return std::nullopt;
  const std::string& name = action->get_ref<const std::string&>();
  auto member = [&](const char* key, std::size_t index) -> const Json* {
    if (value->is_array()) return index < rest.size() ? rest[index] : nullptr;
    return json::get(*value, key);
  };
  auto only = [&](std::initializer_list<const char*> keys, std::size_t count) {
    if (value->is_array()) return rest.size() <= count;
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (it.key() == "action") continue;
      bool known = false;
      for (const char* k : keys) known = known || it.key() == k;
      if (!known) return false;
    }
    return true;
  };
  if (name == "list") {
    r.action = Action::List;
  } else if (name == "archive") {
    r.action = Action::Archive;
    const Json* id = member("id", 0);
    const Json* summary = member("summary", 1);
    if (!id || !id->is_string() || !summary || !summary->is_string() || !only({"id", "summary"}, 2))
      return std::nullopt;
    r.id = id->get<std::string>();
    r.summary = summary->get<std::string>();
  } else if (name == "drop_previews") {
    r.action = Action::DropPreviews;
    const Json* keep = member("keep_recent", 0);
    if (!only({"keep_recent"}, 1)) return std::nullopt;
    if (keep && !keep->is_null()) {
      auto n = json::as_u64(*keep);
      if (!n) return std::nullopt;
      r.keep_recent = *n;
    }
  } else {
    return std::nullopt;
  }
  return r;
}

bool flag(const Json& m, const char* key) {
  const Json* v = json::get(m, key);
  return v && v->is_boolean() && v->get<bool>();
}

bool image_part(const Json& list) {
  if (!list.is_array()) return false;
  for (const Json& part : list)
    if (auto t = json::get_str(part, "type"); t == "image" || t == "generatedImage") return true;
  return false;
}

bool has_previews(const Json& m) {
  if (flag(m, "contextPreviewsArchived")) return false;
  if (chat_model::image::is_legacy_tool_preview(m)) return true;
  if (json::get_str(m, "Role") != "tool") return false;
  if (const Json* out = json::get(m, "outputContent"); out && image_part(*out)) return true;
  if (const Json* sampling = json::get(m, "sampling"))
    if (const Json* children = json::get(*sampling, "codeChildren"); children && children->is_array())
      for (const Json& child : *children)
        if (const Json* content = json::get(child, "content"); content && image_part(*content)) return true;
  return false;
}

Result<void> store(sqlite::Connection& conn, std::string_view session_id, const std::vector<Json>& messages) {
  Json list = Json::array();
  for (const Json& m : messages) list.push_back(m);
  auto done = conn.execute("UPDATE sessions SET messages=?,config=json_remove(config,'$.contextUsage') WHERE id=?",
                           json::dump(list), session_id);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

}  // namespace

Json archive_definition() {
  Json props = Json::object();
  props["action"] = Json::object({{"type", "string"}, {"enum", Json::array({"list", "archive", "drop_previews"})}});
  props["id"] = Json::object({{"type", "string"}, {"description", "A candidate ID from list"}});
  props["summary"] = Json::object({{"type", "string"}, {"maxLength", 1000}});
  props["keep_recent"] = Json::object(
      {{"type", "integer"},
       {"minimum", 0},
       {"maximum", 16},
       {"description", "Keep this many recent tool-image observations when dropping previews (default 1)."}});
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"action"});
  params["additionalProperties"] = false;
  Json def = Json::object();
  def["name"] = "context_archive";
  def["description"] =
      "Manage only tool observations in the model's working context. List candidate IDs, archive one verbose result "
      "with a short summary, or drop tool image previews. User messages and execution history remain available to "
      "the user. Reopen archived text with read_tool_output.";
  def["parameters"] = std::move(params);
  return def;
}

bool archivable(const Json& m) {
  if (json::get_str(m, "Role") != "tool" || flag(m, "contextArchived")) return false;
  if (!json::get_str(m, "ID") || !json::get_str(m, "ToolCallID")) return false;
  auto content = json::get_str(m, "Content");
  return content && content->size() >= 512;
}

Result<ArchiveReply> archive(const std::filesystem::path& home, std::string_view session_id,
                             std::string_view arguments) {
  auto request = read_request(arguments);
  if (!request) return std::unexpected(std::string(kInvalid));
  bool writes = request->action != Action::List;
  auto opened = writes ? session_store::open_existing_for_write(home) : session_store::open_read(home);
  if (!opened) return std::unexpected(opened.error().text());
  if (!*opened) return std::unexpected(std::string(kNoSession));
  sqlite::Connection& conn = **opened;
  std::optional<sqlite::Transaction> tx;
  if (writes) {
    auto begun = sqlite::Transaction::begin(conn, sqlite::Begin::Immediate);
    if (!begun) return std::unexpected(begun.error().text());
    tx.emplace(std::move(*begun));
  }
  auto snap = snapshot(conn, session_id);
  if (!snap) return std::unexpected(snap.error().message());
  std::vector<Json>& messages = snap->messages;

  if (request->action == Action::List) {
    Json candidates = Json::array();
    for (auto it = messages.rbegin(); it != messages.rend() && candidates.size() < kMaxListed; ++it) {
      if (!archivable(*it)) continue;
      Json c = Json::object();
      c["id"] = (*it)["ID"];
      const Json* sampling = json::get(*it, "sampling");
      const Json* tool = sampling ? json::get(*sampling, "toolName") : nullptr;
      c["tool"] = tool ? *tool : Json();
      c["bytes"] = json::get_str(*it, "Content")->size();
      candidates.push_back(std::move(c));
    }
    return ArchiveReply{json::dump(Json::object({{"candidates", std::move(candidates)}})), false};
  }

  if (request->action == Action::DropPreviews) {
    uint64_t keep = request->keep_recent.value_or(1);
    if (keep > kMaxKeep) return std::unexpected(std::string(kKeepTooMany));
    uint64_t seen = 0, marked = 0;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (!has_previews(*it)) continue;
      if (seen++ < keep) continue;
      (*it)["contextPreviewsArchived"] = true;
      ++marked;
    }
    if (marked == 0) return ArchiveReply{json::dump(Json::object({{"toolPreviewsArchived", 0}})), false};
    if (auto s = store(conn, session_id, messages); !s) return std::unexpected(s.error());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error().text());
    return ArchiveReply{json::dump(Json::object({{"toolPreviewsArchived", marked}})), true};
  }

  std::string summary(text::trim(request->summary));
  if (summary.empty() || summary.size() > 1000) return std::unexpected(std::string(kBadSummary));
  Json* target = nullptr;
  for (Json& m : messages)
    if (json::get_str(m, "ID") == request->id && archivable(m)) {
      target = &m;
      break;
    }
  if (!target) return std::unexpected(std::string(kNoCandidate));
  std::string content((*target)["Content"].get_ref<const std::string&>());
  if (content.size() <= summary.size() + 140) return std::unexpected(std::string(kSummaryTooLong));
  bool complete = content.find("retained_complete=") == std::string::npos &&
                  content.find(texts::kOutputCutMark) == std::string::npos;
  if (auto made = conn.exec(turn::kTurnTables); !made) return std::unexpected(made.error().text());
  auto retained = tool_output::retain_in(conn, std::string(session_id), content, complete);
  if (!retained) return std::unexpected(retained.error());
  const std::string* output_id = &retained->first;
  (*target)["Content"] = text::fill(kReplacement, {*output_id, summary});
  (*target)["contextArchived"] = true;
  if (auto s = store(conn, session_id, messages); !s) return std::unexpected(s.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error().text());
  Json reply = Json::object();
  reply["archived"] = request->id;
  reply["output_id"] = *output_id;
  return ArchiveReply{json::dump(reply), true};
}

}  // namespace tovira_app_server::context

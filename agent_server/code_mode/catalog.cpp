#include "agent_server/code_mode/catalog.hpp"

#include <algorithm>
#include <set>

#include "agent_server/code_mode/engine/engine.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::code_mode {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

constexpr std::size_t kQueryCap = 512;
constexpr std::size_t kResultCap = 1048576;
constexpr std::size_t kSearchDescriptionCap = 240;
constexpr std::size_t kSummaryDescriptionCap = 1024;

std::string base_name(std::string_view raw) {
  std::string out;
  for (char32_t c : text::decode(raw)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? static_cast<char>(c) : '_';
  }
  std::size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "tool";
  std::size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

std::string description_of(const Json& definition) {
  if (auto d = json::get_str(definition, "description")) return std::string(*d);
  return std::string();
}

std::string raw_name_of(const Json& definition) { return std::string(json::get_str(definition, "name").value_or("")); }

std::vector<std::string> terms_of(std::string_view query) {
  std::vector<std::string> terms;
  std::string current;
  for (char32_t c : text::decode(query)) {
    if (text::is_white_space(c) || c == '-' || c == '_') {
      if (!current.empty()) terms.push_back(std::move(current));
      current.clear();
    } else {
      current += text::encode(c);
    }
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

Json object_schema(std::initializer_list<std::pair<const char*, Json>> properties,
                   std::initializer_list<const char*> required) {
  Json props = Json::object();
  for (const auto& [name, schema] : properties) props[name] = schema;
  Json req = Json::array();
  for (const char* r : required) req.push_back(r);
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(props);
  out["required"] = std::move(req);
  out["additionalProperties"] = false;
  return out;
}

Json tool(const char* name, const char* description, Json parameters) {
  Json out = Json::object();
  out["name"] = name;
  out["description"] = description;
  out["parameters"] = std::move(parameters);
  return out;
}

Json schema(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

}  // namespace

Catalog Catalog::make(std::vector<Json> definitions, const std::function<bool(std::string_view)>& parallel_read) {
  std::set<std::string> taken{"tool_search", "tool_describe"};
  auto entries = std::make_shared<std::vector<Entry>>();
  for (auto& definition : definitions) {
    auto raw = json::get_str(definition, "name");
    if (!raw) continue;
    std::string base = base_name(*raw);
    std::string chosen = base;
    for (int n = 2; taken.count(chosen); ++n) chosen = base + "_" + std::to_string(n);
    taken.insert(chosen);
    bool parallel = parallel_read(*raw);
    entries->push_back(Entry{std::move(chosen), std::move(definition), parallel});
  }
  return Catalog(std::move(entries));
}

std::vector<Json> Catalog::definitions(const Json& read_tool_output_definition) {
  Json string_type = schema({{"type", "string"}});
  Json yield = schema({{"type", "integer"}, {"minimum", 0}, {"maximum", 60000}});
  Json tokens = schema({{"type", "integer"}, {"minimum", 1}, {"maximum", 6144}});
  Json boolean = schema({{"type", "boolean"}});
  std::vector<Json> out;
  out.push_back(tool(
      "exec",
      "Run JavaScript with top-level await. Call await tools.NAME({...}); use tool_search for names and tool_describe "
      "for schemas. Use Promise.all for independent reads. Other calls use the current approval policy. Helpers: "
      "text, image, generatedImage, audio, store, load, notify, yield_control, exit, setTimeout, clearTimeout, "
      "ALL_TOOLS. Use wait to collect a running cell and read_tool_output to recover retained output.",
      object_schema({{"title", schema({{"type", "string"}, {"minLength", 1}})},
                     {"code", string_type},
                     {"yield_time_ms", yield},
                     {"max_output_tokens", tokens}},
                    {"title", "code"})));
  out.push_back(tool("wait",
                     "Wait for a running cell. Use until_complete to wait through text yields up to the cell "
                     "lifetime. Images and audio return early. Use terminate to cancel.",
                     object_schema({{"cell_id", string_type},
                                    {"yield_time_ms", yield},
                                    {"max_output_tokens", tokens},
                                    {"terminate", boolean},
                                    {"until_complete", boolean}},
                                   {"cell_id"})));
  out.push_back(tool(
      "tool_search",
      "Find tools available to this session by task keywords. Use tool_describe for the exact input "
      "schema.",
      object_schema({{"query", string_type}, {"limit", schema({{"type", "integer"}, {"minimum", 1}, {"maximum", 20}})}},
                    {"query"})));
  out.push_back(tool("tool_describe",
                     "Return the input schema and execution name for one tool that is available to this session.",
                     object_schema({{"name", string_type}}, {"name"})));
  out.push_back(read_tool_output_definition);
  return out;
}

std::optional<Result<std::string>> Catalog::discover(std::string_view name, const Json& arguments) const {
  const bool search = name == "tool_search";
  if (!search && name != "tool_describe") return std::nullopt;
  using Out = Result<std::string>;
  std::string_view given = json::get_str(arguments, search ? "query" : "name").value_or("");
  std::string query(text::trim(given));
  if (search) query = text::to_lower(query);
  if (query.empty() || query.size() > kQueryCap) return Out(std::unexpected(std::string(texts::kNeedQuery)));

  std::size_t limit = 8;
  if (search) {
    if (const Json* l = json::get(arguments, "limit")) {
      if (auto n = json::as_u64(*l)) limit = *n == 0 ? 1 : std::min<uint64_t>(*n, 20);
    }
  }
  auto terms = terms_of(query);
  struct Scored {
    const Entry* entry;
    bool exact;
    int score;
  };
  std::vector<Scored> kept;
  for (const auto& entry : *entries_) {
    std::string raw = raw_name_of(entry.definition);
    bool exact = search ? (text::ascii_iequal(query, entry.script_name) || text::ascii_iequal(query, raw))
                        : (query == entry.script_name || query == raw);
    std::string names = text::to_lower(entry.script_name + " " + raw);
    std::string description = text::to_lower(description_of(entry.definition));
    int score = 0;
    for (const auto& term : terms) {
      if (names.find(term) != std::string::npos)
        score += 3;
      else if (description.find(term) != std::string::npos)
        score += 1;
    }
    if (exact || (search && score > 0)) kept.push_back({&entry, exact, score});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    if (a.exact != b.exact) return a.exact;
    return a.score > b.score;
  });
  if (!search && kept.size() > 1) kept.resize(1);
  if (kept.size() > limit) kept.resize(limit);

  Json tools = Json::array();
  for (const auto& s : kept) {
    Json item = Json::object();
    item["name"] = s.entry->script_name;
    item["rawName"] = raw_name_of(s.entry->definition);
    std::string description = description_of(s.entry->definition);
    item["description"] = search ? std::string(limit_text(description, kSearchDescriptionCap)) : description;
    item["parallelRead"] = s.entry->parallel_read;
    if (!search) {
      const Json* parameters = json::get(s.entry->definition, "parameters");
      item["inputSchema"] = parameters ? *parameters : Json();
    }
    tools.push_back(std::move(item));
  }
  Json result = Json::object();
  result["tools"] = std::move(tools);
  std::string out = json::dump(result);
  if (out.size() > kResultCap) return Out(std::unexpected(std::string(texts::kQueryTooLong)));
  return Out(std::move(out));
}

Catalog::Catalog() : Catalog(std::make_shared<const std::vector<Entry>>()) {}

Catalog::Catalog(std::shared_ptr<const std::vector<Entry>> e)
    : entries_(std::move(e)), summary_text_(std::make_shared<const std::string>(json::dump(summary()))) {}

Json Catalog::summary() const {
  Json out = Json::array();
  for (const auto& entry : *entries_) {
    Json item = Json::object();
    item["name"] = entry.script_name;
    item["parallelRead"] = entry.parallel_read;
    item["description"] = std::string(limit_text(description_of(entry.definition), kSummaryDescriptionCap));
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<std::string> Catalog::names() const {
  std::vector<std::string> out;
  for (const auto& entry : *entries_) out.push_back(raw_name_of(entry.definition));
  return out;
}

bool Catalog::contains(std::string_view raw_name) const {
  return std::any_of(entries_->begin(), entries_->end(),
                     [&](const Entry& e) { return raw_name_of(e.definition) == raw_name; });
}

bool Catalog::parallel_read(std::string_view raw_name) const {
  return std::any_of(entries_->begin(), entries_->end(),
                     [&](const Entry& e) { return e.parallel_read && raw_name_of(e.definition) == raw_name; });
}

const Entry* Catalog::by_script_name(std::string_view name) const {
  for (const auto& entry : *entries_)
    if (entry.script_name == name) return &entry;
  return nullptr;
}

}  // namespace tovira_app_server::code_mode

#include "agent_server/history/thread.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/text/text.hpp"

namespace tovira_app_server::history::thread {
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::fail;
using tovira::platform::Result;

namespace {

constexpr std::string_view kExpected = "a chat reference";

// Unlike the optional readers of Fields, a null title is a type error, not an absence.
Result<std::string> optional_title(const json::Fields& fields) {
  const Json* found = TRY(fields.get("title", {"Title"}));
  if (!found) return std::string();
  if (!found->is_string()) return fail(json::invalid_type(*found, "a string"));
  return found->get<std::string>();
}

bool is_id_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string single_spaced(std::string_view title) {
  std::string out;
  for (std::string_view word : text::split_whitespace(title)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Markdown link text: the title must not close the bracket or escape what follows it.
std::string escape_link_text(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    if (c == '\\' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

struct Span {
  std::size_t start;
  std::size_t end;
  const Reference* ref;
};

bool overlaps(const Span& a, std::size_t start, std::size_t end) { return a.start < end && start < a.end; }

}  // namespace

Result<Reference> read_reference(const Json& value) {
  json::Fields fields = TRY(json::Fields::of(value, kExpected, {"id", "title"}));
  Reference ref;
  ref.id = TRY(fields.string("id", {"ID"}));
  ref.title = TRY(optional_title(fields));
  return ref;
}

Result<std::vector<Reference>> read_references(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<Reference> refs;
  refs.reserve(value.size());
  for (const Json& item : value) refs.push_back(TRY(read_reference(item)));
  return refs;
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return is_id_byte(static_cast<unsigned char>(c)); });
}

void normalize(std::string_view session_id, std::vector<Reference>& refs) {
  std::unordered_set<std::string> seen{std::string(session_id)};
  std::vector<Reference> kept;
  for (Reference& ref : refs) {
    if (kept.size() == kMaxReferences) break;
    std::string id(text::trim(ref.id));
    if (!valid_id(id) || !seen.insert(id).second) continue;
    std::string title = single_spaced(ref.title);
    title.resize(text::take_chars(title, kMaxTitleChars).size());
    kept.push_back(Reference{std::move(id), std::move(title)});
  }
  refs = std::move(kept);
}

std::string mention_text(std::string_view input, const std::vector<Reference>& refs) {
  if (refs.empty()) return std::string(input);

  // Longest titles claim their mentions first, so "@Plan" never links inside "@Plan B".
  std::vector<const Reference*> candidates;
  for (const Reference& ref : refs)
    if (!ref.title.empty()) candidates.push_back(&ref);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Reference* a, const Reference* b) { return a->title.size() > b->title.size(); });

  std::vector<Span> spans;
  for (const Reference* ref : candidates) {
    std::string mention = "@" + ref->title;
    for (std::size_t pos = input.find(mention); pos != std::string_view::npos; pos = input.find(mention, pos + 1)) {
      std::size_t end = pos + mention.size();
      bool free = std::none_of(spans.begin(), spans.end(), [&](const Span& s) { return overlaps(s, pos, end); });
      if (free) {
        spans.push_back(Span{pos, end, ref});
        break;
      }
    }
  }

  // From the back, so the positions of the spans still to replace stay valid.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start > b.start; });
  std::string body(input);
  for (const Span& s : spans) {
    std::string link = "[@" + escape_link_text(s.ref->title) + "](thread://" + s.ref->id + ")";
    body.replace(s.start, s.end - s.start, link);
  }

  Json listed = Json::array();
  for (const Reference& ref : refs) listed.push_back(Json::object({{"threadId", ref.id}}));

  std::string out;
  out += kPreambleHeading;
  out += '\n';
  out += kPreambleNotice;
  out += '\n';
  out += json::dump(listed);
  out += '\n';
  out += kRequestHeading;
  out += '\n';
  out += body;
  return out;
}

Json stored_references(const std::vector<Reference>& refs) {
  Json out = Json::array();
  for (const Reference& ref : refs) {
    Json item = Json::object();
    item["ID"] = ref.id;
    item["Title"] = ref.title;
    out.push_back(std::move(item));
  }
  return out;
}

Json to_record(const Reference& ref) {
  Json item = Json::object();
  item["id"] = ref.id;
  item["title"] = ref.title;
  return item;
}

Json record_references(const std::vector<Reference>& refs) {
  Json out = Json::array();
  for (const Reference& ref : refs) out.push_back(to_record(ref));
  return out;
}

}  // namespace tovira_app_server::history::thread

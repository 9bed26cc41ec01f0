/*
 * Turns stored conversation records into typed messages or raw JSON values, reads them for one
 * session from SQLite, and copies older records into the transcript table. Typed text first goes
 * through a parser that builds the value and notes repeated keys; the notes are then tied to the
 * nodes of that value, and the field readers consult them while they walk it. The lookup is by
 * node address, so a parsed value has to stay alive and unmoved until its reading is done. The raw
 * path skips the field readers and keeps each record as it was decoded. Failures travel back as
 * Error values through TRY, and the first one ends the call.
 */
#include "agent_server/history/message.hpp"

#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "agent_server/history/detail.hpp"
#include "agent_server/history/texts.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::history {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;

Error Error::storage(const sqlite::Error& e) { return Error{Kind::Storage, e.code, e.message}; }

namespace {

// Where in the decoded value an object repeated a key. A decoded value keeps only one
// member per key, so the repeats are noted while parsing and looked up by node afterwards.
using Step = std::variant<std::string, std::size_t>;
// A string step selects an object member, a number an array element; an empty path is the root.
// For {"Shown":{"Text":"a","Text":"b"}} the path is ["Shown"] and the key is "Text".
struct Repeat {
  std::vector<Step> path;
  std::string key;
};

// Builds the value like the library's DOM parser (a repeated key keeps its first place
// and takes the later value) and notes every repeated key with the path of its object.
class RecordSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  // The false turns off throwing on parse errors in the base. The parser is a template over the
  // handler type, so the functions below take effect by hiding the base's, without being virtual.
  explicit RecordSax(Json& root) : Base(root, false) {}

  // Each scalar handler counts itself through value() before the base stores it; a handler that
  // left this out would shift the indexes of later array elements in the noted paths.
  bool null() { return value(), Base::null(); }
  bool boolean(bool v) { return value(), Base::boolean(v); }
  bool number_integer(number_integer_t v) { return value(), Base::number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return value(), Base::number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return value(), Base::number_float(v, s); }
  bool string(string_t& v) { return value(), Base::string(v); }
  bool binary(binary_t& v) { return value(), Base::binary(v); }
  bool start_object(std::size_t n) {
    // Counts the new object in the frame that encloses it, so it must run before the push;
    // afterwards the back frame would be the object itself.
    value();
    frames_.push_back(Frame{true});
    return Base::start_object(n);
  }
  bool end_object() {
    frames_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    value();
    frames_.push_back(Frame{false});
    return Base::start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return Base::end_array();
  }
  // Runs before the member's value arrives. The first sight of a key only records it, and each
  // further sight adds one Repeat, so a key given three times is noted twice and merged later by
  // the set in Repeats.
  bool key(string_t& k) {
    Frame& top = frames_.back();
    if (!top.keys.insert(k).second) {
      Repeat r;
      // The last frame is left out because the steps of the frames around it already lead to this
      // object. In [{"ID":"a","ID":"b"}] the frames are the array and the object, and the path is
      // just [0].
      for (std::size_t i = 0; i + 1 < frames_.size(); ++i) r.path.push_back(frames_[i].step());
      r.key = k;
      repeats_.push_back(std::move(r));
    }
    // Remembered so that an object or array opened as this member's value can put the key in its
    // path.
    top.key = k;
    return Base::key(k);
  }
  // Returning false stops the parse. The text is kept here because the caller sees only a false
  // result.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  std::vector<Repeat> repeats_;
  std::string error_;

 private:
  // One open object or array. An object uses keys and key, an array uses count, the number of its
  // elements started so far.
  struct Frame {
    bool object;
    std::unordered_set<std::string> keys = {};
    std::string key = {};
    std::size_t count = 0;
    // value() has already counted the element being read, hence the minus one: inside the third
    // element count is 3 and the step is 2.
    Step step() const { return object ? Step(key) : Step(count - 1); }
  };
  // Does nothing at the root or inside an object, where the key and not a count gives the place.
  void value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().count;
  }
  std::vector<Frame> frames_;
};

std::string strip_library_prefix(std::string what) {
  auto close = what.find("] ");
  if (what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) return what.substr(close + 2);
  return what;
}

// The repeated keys of the objects of one parsed text, by node.
class Repeats {
 public:
  Repeats() = default;
  // Follows each path down from the root and files the key under the address of the node it
  // reaches. Moving or changing the root afterwards would leave these addresses stale.
  Repeats(const Json& root, const std::vector<Repeat>& repeats) {
    for (const Repeat& r : repeats) {
      const Json* node = &root;
      for (const Step& s : r.path) {
        // A path can lead nowhere: in {"a":{"b":{"x":1,"x":2}},"a":3} the later 3 replaced the
        // object that the path runs through. Such a repeat is dropped.
        if (!node) break;
        if (const auto* k = std::get_if<std::string>(&s)) {
          node = json::get(*node, *k);
        } else {
          std::size_t i = std::get<std::size_t>(s);
          node = node->is_array() && i < node->size() ? &(*node)[i] : nullptr;
        }
      }
      if (node) by_node_[node].insert(r.key);
    }
  }
  // Matches by address, so the object must be the node inside the parsed value; a copy of it would
  // show no repeats.
  bool repeated(const Json& object, const std::string& key) const {
    auto it = by_node_.find(&object);
    return it != by_node_.end() && it->second.contains(key);
  }

 private:
  std::unordered_map<const Json*, std::unordered_set<std::string>> by_node_;
};

// Parses `text` into `value` (which must stay in place: the repeats refer to its nodes).
Expected<Repeats> parse_with_repeats(std::string_view text, Json& value) {
  RecordSax sax(value);
  bool ok = false;
  // Library exceptions that still escape become the same kind of error as a reported syntax error,
  // so callers handle one form.
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const nlohmann::json::exception& ex) {
    return std::unexpected(Error::json(strip_library_prefix(ex.what())));
  }
  if (!ok) return std::unexpected(Error::json(strip_library_prefix(sax.error_.empty() ? "invalid JSON" : sax.error_)));
  return Repeats(value, sax.repeats_);
}

std::unexpected<Error> bad(std::string message) { return std::unexpected(Error::json(std::move(message))); }
std::unexpected<Error> bad_type(const Json& v, std::string_view expected) {
  return bad(json::invalid_type(v, expected));
}
std::unexpected<Error> duplicate(std::string_view key) { return bad("duplicate field `" + std::string(key) + "`"); }
std::unexpected<Error> missing(std::string_view key) { return bad("missing field `" + std::string(key) + "`"); }

// Null is refused here, unlike in the list readers: "Content": null fails the record, while
// "Images": null means no list.
Expected<std::string> read_string(const Json& v) {
  if (!v.is_string()) return bad_type(v, "a string");
  return v.get<std::string>();
}

Expected<int64_t> read_i64(const Json& v) {
  if (auto i = json::as_i64(v)) return *i;
  // An unsigned number that as_i64 turns down, such as 9223372036854775808, one above the largest
  // int64_t, is reported as a bad value; anything else it refuses is reported as a bad type.
  if (v.is_number_unsigned()) return bad("invalid value: " + json::describe(v) + ", expected i64");
  return bad_type(v, "i64");
}

Expected<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return bad_type(v, "a boolean");
  return v.get<bool>();
}

// A list of any values, or null for none.
Expected<std::optional<std::vector<Json>>> read_values(const Json& v) {
  if (v.is_null()) return std::optional<std::vector<Json>>();
  if (!v.is_array()) return bad_type(v, "a sequence");
  return std::optional<std::vector<Json>>(std::vector<Json>(v.begin(), v.end()));
}

// Null gives no list, while [] gives a list that is present and empty. One element that is not a
// string fails the whole list.
Expected<std::optional<std::vector<std::string>>> read_strings(const Json& v) {
  if (v.is_null()) return std::optional<std::vector<std::string>>();
  if (!v.is_array()) return bad_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& e : v) out.push_back(TRY(read_string(e)));
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Reads the members of an object in their stored order, or the elements of a positional
// array, handing each known field's index and value to `set`. A known key given twice
// fails; keys outside `names` are skipped.
template <std::size_t N, typename Set>
Expected<void> read_fields(const Json& v, const Repeats& repeats, const std::array<std::string_view, N>& names,
                           std::string_view expected, std::size_t min_positional, Set&& set) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // N stands for "not a known key", since valid indexes end at N - 1.
      std::size_t field = N;
      for (std::size_t i = 0; i < N; ++i)
        if (names[i] == it.key()) field = i;
      if (field == N) continue;
      // Checked only after unknown keys are skipped, so a repeated unknown key does not fail the
      // record.
      if (repeats.repeated(v, it.key())) return duplicate(it.key());
      TRY(set(field, it.value()));
    }
    return {};
  }
  if (v.is_array()) {
    // Bounds for the positional form. ToolCall passes a minimum of 3 with three names, so it needs
    // exactly 3 elements; Message passes 0 and accepts 0 to 13.
    if (v.size() > N || v.size() < min_positional)
      return bad("invalid length " + std::to_string(v.size()) + ", expected " + std::string(expected) + " with " +
                 std::to_string(N) + " elements");
    // Element i fills the field names[i], so the order of the name table is part of the stored
    // format. Fields past the end of a shorter array are not handed to set.
    for (std::size_t i = 0; i < v.size(); ++i) TRY(set(i, v[i]));
    return {};
  }
  return bad_type(v, expected);
}

// Chat references carry two spellings of each key; giving both is a repeat. Kept small
// and local: the shared reference reader of the chat-reading tool replaces it.
Expected<ShownReference> read_reference(const Json& v, const Repeats& repeats) {
  // The order matters: even indexes are the spellings of the id, odd ones those of the title, and
  // the callback below relies on field % 2.
  static constexpr std::array<std::string_view, 4> names = {"id", "title", "ID", "Title"};
  ShownReference out;
  bool has_id = false, has_title = false;
  // The positional form is read here because read_fields would take up to four elements from this
  // table and treat the third as a second id.
  if (v.is_array()) {
    if (v.size() > 2 || v.empty())
      return bad("invalid length " + std::to_string(v.size()) + ", expected struct Reference with 2 elements");
    out.id = TRY(read_string(v[0]));
    if (v.size() > 1) out.title = TRY(read_string(v[1]));
    return out;
  }
  TRY(read_fields(v, repeats, names, "struct Reference", 0,
                  [&](std::size_t field, const Json& value) -> Expected<void> {
                    // read_fields already refuses one spelling given twice; these flags catch the
                    // mixed case. "id" is field 0 and "ID" field 2, both even, so the second one
                    // finds has_id set and fails as a duplicate of "id".
                    bool& seen = field % 2 == 0 ? has_id : has_title;
                    if (seen) return duplicate(field % 2 == 0 ? "id" : "title");
                    seen = true;
                    (field % 2 == 0 ? out.id : out.title) = TRY(read_string(value));
                    return {};
                  }));
  if (!has_id) return missing("id");
  return out;
}

// Null means no Shown at all, but {} gives one that is present with default values, and the
// renderer then shows its empty text instead of the record's content.
Expected<std::optional<Shown>> read_shown(const Json& v, const Repeats& repeats) {
  if (v.is_null()) return std::optional<Shown>();
  static constexpr std::array<std::string_view, 4> names = {"Hidden", "Text", "Images", "References"};
  Shown out;
  TRY(read_fields(v, repeats, names, "struct Shown", 0, [&](std::size_t field, const Json& value) -> Expected<void> {
    switch (field) {
      case 0: out.hidden = TRY(read_bool(value)); break;
      case 1: out.text = TRY(read_string(value)); break;
      case 2: out.images = TRY(read_values(value)); break;
      default:
        if (value.is_null()) break;
        if (!value.is_array()) return bad_type(value, "a sequence");
        // Made present before the loop, so an empty array stays distinct from null.
        out.references.emplace();
        for (const Json& e : value) out.references->push_back(TRY(read_reference(e, repeats)));
    }
    return {};
  }));
  return std::optional<Shown>(std::move(out));
}

// The only reader here that requires all of its fields, including in the positional form.
Expected<ToolCall> read_tool_call(const Json& v, const Repeats& repeats) {
  static constexpr std::array<std::string_view, 3> names = {"id", "name", "arguments"};
  ToolCall out;
  std::array<bool, 3> seen{};
  TRY(read_fields(v, repeats, names, "struct ToolCall", 3, [&](std::size_t field, const Json& value) -> Expected<void> {
    seen[field] = true;
    std::string* target = field == 0 ? &out.id : field == 1 ? &out.name : &out.arguments;
    *target = TRY(read_string(value));
    return {};
  }));
  // Reports the first gap in table order: {"name":"exec"} fails with missing field `id`, though
  // "arguments" is missing too.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!seen[i]) return missing(names[i]);
  return out;
}

// Null gives no list; a single bad call fails the list and with it the record.
Expected<std::optional<std::vector<ToolCall>>> read_tool_calls(const Json& v, const Repeats& repeats) {
  if (v.is_null()) return std::optional<std::vector<ToolCall>>();
  if (!v.is_array()) return bad_type(v, "a sequence");
  std::vector<ToolCall> out;
  out.reserve(v.size());
  for (const Json& e : v) out.push_back(TRY(read_tool_call(e, repeats)));
  return std::optional<std::vector<ToolCall>>(std::move(out));
}

// The index of a key is its case number in read_message and its place in the positional form, so a
// change in order must be made in both and would change how stored arrays are read. Matching is
// case-sensitive.
constexpr std::array<std::string_view, 13> kMessageKeys = {
    "ID",         "RequestID", "Role",    "Content",       "At",       "Images", "Shown", "ToolCalls",
    "ToolCallID", "artifacts", "sources", "outputContent", "sampling",
};

// Fields that are not given keep their defaults, so {} and [] both decode to a blank message. A
// null record fails, although a null list is accepted by parse_message_list.
Expected<Message> read_message(const Json& v, const Repeats& repeats) {
  Message m;
  TRY(read_fields(v, repeats, kMessageKeys, "struct Message", 0,
                  [&](std::size_t field, const Json& value) -> Expected<void> {
                    switch (field) {
                      case 0: m.id = TRY(read_string(value)); break;
                      case 1: m.request_id = TRY(read_string(value)); break;
                      case 2: m.role = TRY(read_string(value)); break;
                      case 3: m.content = TRY(read_string(value)); break;
                      case 4: m.at = TRY(read_i64(value)); break;
                      case 5: m.images = TRY(read_values(value)); break;
                      case 6: m.shown = TRY(read_shown(value, repeats)); break;
                      case 7: m.tool_calls = TRY(read_tool_calls(value, repeats)); break;
                      case 8: m.tool_call_id = TRY(read_string(value)); break;
                      case 9: m.artifacts = TRY(read_strings(value)); break;
                      case 10: m.sources = TRY(read_values(value)); break;
                      case 11: m.output_content = TRY(read_values(value)); break;
                      default:
                        // Without this test a JSON null would make the optional present. Any other
                        // value is kept whatever its type, so users must check for an object
                        // themselves.
                        if (value.is_null())
                          m.sampling.reset();
                        else
                          m.sampling = value;
                    }
                    return {};
                  }));
  return m;
}

// Accepts any JSON value, not only objects, and looks for no repeated keys, so a record that
// parse_message refuses can still be read raw.
Expected<Json> parse_raw(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return bad(v.error().message);
  return std::move(*v);
}

Expected<std::vector<Json>> parse_raw_list(std::string_view text) {
  Json v = TRY(parse_raw(text));
  if (v.is_null()) return std::vector<Json>();
  if (!v.is_array()) return bad_type(v, "a sequence");
  // The elements are moved out, which is fine because v is local and ends here.
  return std::vector<Json>(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
}

// The shared walk of both forms of read_messages.
template <typename T, typename Row, typename List>
Expected<std::vector<T>> read_records(sqlite::Connection& conn, std::string_view session_id,
                                      std::string_view messages_text, Row decode_row, List decode_list) {
  std::vector<T> out;
  // Tested first because preparing a SELECT on a table that does not exist is an error in SQLite.
  if (TRY(has_table(conn, "transcript"))) {
    auto st =
        TRY_MAP(conn.prepare("SELECT body FROM transcript WHERE session_id = ? ORDER BY sequence"), Error::storage);
    TRY_MAP(st.bind(1, session_id), Error::storage);
    while (TRY_MAP(st.step(), Error::storage)) {
      std::string body = TRY_MAP(st.get_text(0), Error::storage);
      out.push_back(TRY(decode_row(body)));
    }
  }
  // The two sources are never merged: with 2 transcript rows and 5 records in the text, the 2 rows
  // are the result and the text is not even parsed.
  if (!messages_text.empty() && out.empty()) out = TRY(decode_list(messages_text));
  return out;
}

}  // namespace

Expected<Message> parse_message(std::string_view text) {
  Json value;
  // repeats points into value, so both must live until read_message has returned; the message
  // copies what it keeps.
  Repeats repeats = TRY(parse_with_repeats(text, value));
  return read_message(value, repeats);
}

// The empty Repeats answers no to every lookup, so no duplicate is reported.
Expected<Message> decode_message(const Json& value) { return read_message(value, Repeats()); }

Expected<std::vector<Message>> parse_message_list(std::string_view text) {
  Json value;
  Repeats repeats = TRY(parse_with_repeats(text, value));
  std::vector<Message> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return bad_type(value, "a sequence");
  out.reserve(value.size());
  for (const Json& e : value) out.push_back(TRY(read_message(e, repeats)));
  return out;
}

// The name is compared as text, which is case-sensitive, although SQLite itself ignores case in
// table names; pass the name as it was created.
Expected<bool> has_table(sqlite::Connection& conn, std::string_view table) {
  auto st = TRY_MAP(conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?)"),
                    Error::storage);
  TRY_MAP(st.bind(1, table), Error::storage);
  if (!TRY_MAP(st.step(), Error::storage)) return false;
  return TRY_MAP(st.get_bool(0), Error::storage);
}

Expected<std::vector<Message>> read_messages(sqlite::Connection& conn, std::string_view session_id,
                                             std::string_view messages_text) {
  return read_records<Message>(conn, session_id, messages_text, parse_message, parse_message_list);
}

Expected<std::vector<Json>> read_raw_messages(sqlite::Connection& conn, std::string_view session_id,
                                              std::string_view messages_text) {
  return read_records<Json>(conn, session_id, messages_text, parse_raw, parse_raw_list);
}

// The screenshot text must match the whole content, while the other texts need only begin it, so
// whatever follows them does not matter.
bool is_hidden_input(std::string_view content) {
  if (content == texts::kScreenshotInput) return true;
  for (auto prefix : texts::kHiddenInputPrefixes)
    if (content.starts_with(prefix)) return true;
  return false;
}

std::string legacy_message_id(std::size_t position) {
  return detail::fill(texts::kLegacyMessageId, {std::to_string(position)});
}

std::vector<std::string> transcript_ids(const std::vector<Json>& records) {
  const std::size_t n = records.size();
  std::vector<std::optional<std::string>> own(n);
  std::unordered_set<std::string> taken;
  for (std::size_t i = 0; i < n; ++i) {
    auto id = json::get_str(records[i], "ID");
    // The set insert runs only for a non-empty id and succeeds only for its first holder. IDs "a",
    // "a", "" therefore give "a" and then the legacy ids of positions 1 and 2.
    if (id && !id->empty() && taken.emplace(*id).second) own[i] = std::string(*id);
  }
  // A kept id that equals a legacy id handed to another record gives way to its own legacy
  // id; repeat until nothing clashes (each round retires at least one kept id).
  for (bool changed = true; changed;) {
    changed = false;
    // Rebuilt each round, because a retired id adds a legacy id that may clash with yet another
    // kept one.
    std::unordered_set<std::string> legacy;
    for (std::size_t i = 0; i < n; ++i)
      if (!own[i]) legacy.insert(legacy_message_id(i));
    for (std::size_t i = 0; i < n; ++i) {
      if (own[i] && legacy.contains(*own[i])) {
        own[i].reset();
        changed = true;
      }
    }
  }
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(own[i] ? std::move(*own[i]) : legacy_message_id(i));
  return out;
}

Expected<void> copy_to_transcript(sqlite::Connection& conn, std::string_view session_id,
                                  const std::vector<Json>& records) {
  if (records.empty()) return {};
  // Computed for the whole list before the first insert, since the id of an early record can
  // depend on a later one.
  std::vector<std::string> ids = transcript_ids(records);
  auto st = TRY_MAP(conn.prepare("INSERT INTO transcript (session_id,message_id,body) VALUES (?,?,?)"), Error::storage);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    st.reset();
    TRY_MAP(st.bind_all(session_id, ids[i], json::dump(records[i])), Error::storage);
    TRY_MAP(st.run(), Error::storage);
  }
  return {};
}

}  // namespace tovira_app_server::history

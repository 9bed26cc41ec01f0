// The page's protocol types, the desktop's allow-list and the agent server's tables agree: a
// method the page may send is let through by the desktop, and a method the desktop lets
// through is answered, by a table or by the bridge itself, or is explicitly waiting for its
// subsystem; and what the page sends and reads of each method has the shape the table reads
// and answers.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/runtime/runtime.hpp"
#include "agent_server/runtime/waiting.hpp"
#include "desktop/host/host.hpp"

namespace {

using Names = std::set<std::string, std::less<>>;
using Json = tovira::platform::json::Json;

// The keys of `export interface Methods { ... }` in the page's protocol types.
Names page_methods() {
  std::ifstream in(std::string(TOVIRA_SOURCE_DIR) + "/ui/src/bridge/protocol.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const auto begin = all.find("export interface Methods {");
  EXPECT_NE(begin, std::string::npos) << "no Methods interface in protocol.ts";
  if (begin == std::string::npos) return {};
  const auto end = all.find("\n}", begin);
  const std::string body = all.substr(begin, end - begin);
  Names out;
  const std::regex key(R"re(\n\s*"([^"]+)":)re");
  for (std::sregex_iterator it(body.begin(), body.end(), key), stop; it != stop; ++it) out.insert((*it)[1].str());
  return out;
}

template <typename Range>
Names names_of(const Range& range) {
  return Names(range.begin(), range.end());
}

TEST(MethodAgreement, PageProtocolAllowListAndTablesAgree) {
  const Names page = page_methods();
  const Names allowed = names_of(tovira_desktop::allowed_methods());
  const Names bridge = names_of(tovira_desktop::bridge_methods());
  const Names tables = names_of(tovira_app_server::runtime::HostRequests::method_names());
  const Names waiting = names_of(tovira_app_server::runtime::kWaitingMethods);
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(tables.empty());

  for (const auto& name : page) EXPECT_TRUE(allowed.contains(name)) << name << " is sent by the page but refused";
  for (const auto& name : allowed) {
    const bool answered = tables.contains(name) || bridge.contains(name);
    EXPECT_TRUE(answered || waiting.contains(name)) << name << " is let through but nothing answers it";
    EXPECT_FALSE(answered && waiting.contains(name)) << name << " is answered: take it off the waiting list";
  }
  for (const auto& name : waiting) EXPECT_TRUE(allowed.contains(name)) << name << " waits but the page cannot send it";
  for (const auto& name : bridge) EXPECT_FALSE(tables.contains(name)) << name << " is answered twice";
}

// The check itself finds a stray name: one the allow-list would let through unanswered.
TEST(MethodAgreement, AnUnansweredNameIsFound) {
  const Names tables = names_of(tovira_app_server::runtime::HostRequests::method_names());
  const Names waiting = names_of(tovira_app_server::runtime::kWaitingMethods);
  for (std::string_view stray : {"session/none", "mcp/none"})
    EXPECT_FALSE(tables.contains(stray) || waiting.contains(stray)) << stray;
  EXPECT_TRUE(tables.contains("turn/start"));
  EXPECT_TRUE(tables.contains("session/search"));
  EXPECT_TRUE(tables.contains("provider/list"));
}

// ---- The page's types against the table's shapes ------------------------------------------
//
// The page's protocol types are read as far as they say something checkable: object
// literals and named interfaces with their members (required or optional), arrays, string,
// number, boolean and null, unions and intersections of those. Anything else (a generic, a
// union of different objects, `Json`) is taken as any value, which checks nothing.

struct PageType {
  bool any = false;
  std::set<std::string> kinds;  // "null", "boolean", "number", "string", "array", "object"
  bool has_members = false;     // the object's members are known
  bool open = false;            // it may carry members beyond them
  std::map<std::string, std::pair<std::shared_ptr<PageType>, bool>> members;  // name -> type, required
  std::shared_ptr<PageType> items;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// `text` cut at each `sep` outside brackets and quotes.
std::vector<std::string_view> split_top(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '{' || c == '[' || c == '(' || c == '<') {
      ++depth;
    } else if (c == '}' || c == ']' || c == ')' || (c == '>' && (i == 0 || text[i - 1] != '='))) {
      --depth;
    } else if (c == sep && depth == 0) {
      out.push_back(text.substr(from, i - from));
      from = i + 1;
    }
  }
  out.push_back(text.substr(from));
  return out;
}

// The text with its comments blanked out.
std::string without_comments(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'' || c == '`') {
      const std::size_t start = i;
      for (++i; i < text.size() && text[i] != c; ++i)
        if (text[i] == '\\') ++i;
      out.append(text.substr(start, i - start + 1));
    } else if (text.substr(i, 2) == "//") {
      while (i < text.size() && text[i] != '\n') ++i;
      out.push_back('\n');
    } else if (text.substr(i, 2) == "/*") {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 1;
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The text from the bracket at `open` to its match, both included.
std::string_view bracketed(std::string_view text, std::size_t open) {
  const char o = text[open];
  const char c = o == '{' ? '}' : o == '[' ? ']' : ')';
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == o) ++depth;
    if (text[i] == c && --depth == 0) return text.substr(open, i - open + 1);
  }
  return text.substr(open);
}

class PageTypes {
 public:
  explicit PageTypes(std::string source) : text_(without_comments(source)) {
    std::string_view all = text_;
    const std::regex interface_head(R"re((?:export\s+)?interface\s+(\w+)(?:\s+extends\s+([\w\s,]+))?\s*\{)re");
    for (std::cregex_iterator it(all.data(), all.data() + all.size(), interface_head), end; it != end; ++it) {
      const std::size_t open = it->position(0) + it->length(0) - 1;
      std::string body(bracketed(all, open));
      // The bases' text outlives the loop: the pieces split off it are views into it.
      const std::string bases = (*it)[2].str();
      if ((*it)[2].matched)
        for (std::string_view base : split_top(bases, ',')) body += " & " + std::string(trim(base));
      named_[(*it)[1].str()] = body;
    }
    const std::regex alias_head(R"re((?:export\s+)?type\s+(\w+)\s*=)re");
    for (std::cregex_iterator it(all.data(), all.data() + all.size(), alias_head), end; it != end; ++it) {
      std::string_view rest = all.substr(it->position(0) + it->length(0));
      named_[(*it)[1].str()] = std::string(split_top(rest, ';').front());
    }
  }

  // The `Methods` interface: each method's params and result type texts.
  std::map<std::string, std::pair<std::string, std::string>> methods() const {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto it = named_.find("Methods");
    if (it == named_.end()) return out;
    std::string_view body = trim(it->second);
    body = body.substr(1, body.size() - 2);
    for (std::string_view entry : split_top(body, ';')) {
      entry = trim(entry);
      if (entry.empty() || entry.front() != '"') continue;
      const auto close = entry.find('"', 1);
      const auto colon = entry.find(':', close);
      std::string_view pair = trim(entry.substr(colon + 1));
      if (pair.empty() || pair.front() != '[') continue;
      auto parts = split_top(pair.substr(1, pair.size() - 2), ',');
      if (parts.size() != 2) continue;
      out[std::string(entry.substr(1, close - 1))] = {std::string(trim(parts[0])), std::string(trim(parts[1]))};
    }
    return out;
  }

  PageType parse(std::string_view text, int depth = 0) const {
    PageType t;
    text = trim(text);
    if (depth > 12 || text.empty()) return any();
    if (auto alternatives = split_top(text, '|'); alternatives.size() > 1) {
      int objects = 0;
      for (std::string_view alternative : alternatives) {
        if (trim(alternative).empty()) continue;
        PageType a = parse(alternative, depth + 1);
        if (a.any) return any();
        t.kinds.insert(a.kinds.begin(), a.kinds.end());
        if (a.kinds.contains("object")) {
          ++objects;
          if (objects == 1) {
            t.has_members = a.has_members;
            t.open = a.open;
            t.members = a.members;
          } else {
            t.has_members = false;  // different objects: their members are not checked
          }
        }
        if (a.items) t.items = a.items;
      }
      return t;
    }
    if (auto parts = split_top(text, '&'); parts.size() > 1) {
      t.kinds = {"object"};
      t.has_members = true;
      for (std::string_view part : parts) {
        PageType p = parse(part, depth + 1);
        if (p.any || !p.has_members) return any();
        t.open = t.open || p.open;
        for (auto& [name, member] : p.members) t.members[name] = member;
      }
      return t;
    }
    if (text.ends_with("[]")) {
      t.kinds = {"array"};
      t.items = std::make_shared<PageType>(parse(text.substr(0, text.size() - 2), depth + 1));
      return t;
    }
    if (text.front() == '(' && bracketed(text, 0).size() == text.size())
      return parse(text.substr(1, text.size() - 2), depth + 1);
    if (text.front() == '{') return object(text.substr(1, text.size() - 2), depth);
    if (text.front() == '"' || text.front() == '\'') return of("string");
    if (text == "string") return of("string");
    if (text == "number") return of("number");
    if (text == "boolean" || text == "true" || text == "false") return of("boolean");
    if (text == "null") return of("null");
    if (text == "undefined" || text == "never") return PageType{};
    if (text == "Record<string, never>") {
      t.kinds = {"object"};
      t.has_members = true;
      return t;
    }
    if (text.starts_with("Record<")) return of("object");
    if (auto it = named_.find(std::string(text)); it != named_.end() && text != "Json")
      return parse(it->second, depth + 1);
    return any();
  }

 private:
  static PageType any() {
    PageType t;
    t.any = true;
    return t;
  }
  static PageType of(const char* kind) {
    PageType t;
    t.kinds = {kind};
    return t;
  }

  PageType object(std::string_view body, int depth) const {
    PageType t;
    t.kinds = {"object"};
    t.has_members = true;
    for (std::string_view separated : split_top(body, ';'))
      for (std::string_view member : split_top(separated, ',')) {
        member = trim(member);
        if (member.empty()) continue;
        if (member.front() == '[') {
          t.open = true;  // an index signature: any member beyond the named ones
          continue;
        }
        const auto colon = member.find(':');
        if (colon == std::string_view::npos) return any();
        std::string_view name = trim(member.substr(0, colon));
        const bool required = !name.ends_with('?');
        if (!required) name.remove_suffix(1);
        if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
        t.members[std::string(name)] = {std::make_shared<PageType>(parse(member.substr(colon + 1), depth + 1)),
                                        required};
      }
    return t;
  }

  std::string text_;
  std::map<std::string, std::string> named_;
};

std::set<std::string> table_kinds(const Json& shape) {
  std::set<std::string> out;
  // The page has one kind of number.
  for (const Json& k : shape["kinds"]) out.insert(k == "integer" ? std::string("number") : k.get<std::string>());
  return out;
}

// Whether the table names the object's members (an object of no members named may hold any).
bool names_members(const Json& shape) { return shape.contains("members") && !shape["members"].empty(); }

const Json* table_member(const Json& shape, const std::string& name) {
  if (!shape.contains("members")) return nullptr;
  for (const Json& m : shape["members"])
    if (m["name"] == name) return &m;
  return nullptr;
}

// What the page sends (`page`) against what the table reads (`table`).
void check_sent(const std::string& at, const PageType& page, const Json& table, std::vector<std::string>& found) {
  const std::set<std::string> kinds = table_kinds(table);
  if (page.any || kinds.contains("any")) return;
  for (const std::string& kind : page.kinds)
    if (!kinds.contains(kind)) found.push_back(at + ": the page sends " + kind + ", the table does not read it");
  if (page.has_members && names_members(table)) {
    for (const auto& [name, member] : page.members) {
      const Json* read = table_member(table, name);
      if (!read) {
        if (!table["open"].get<bool>())
          found.push_back(at + "." + name + ": the page sends it, the table does not read it");
        continue;
      }
      check_sent(at + "." + name, *member.first, (*read)["shape"], found);
    }
    for (const Json& m : table["members"]) {
      const std::string name = m["name"].get<std::string>();
      auto sent = page.members.find(name);
      if (m["required"].get<bool>() && (sent == page.members.end() || !sent->second.second))
        found.push_back(at + "." + name + ": the table requires it, the page may leave it out");
    }
  }
  if (page.items && table.contains("items")) check_sent(at + "[]", *page.items, table["items"], found);
}

// What the table answers (`table`) against what the page reads (`page`).
void check_answered(const std::string& at, const Json& table, const PageType& page, std::vector<std::string>& found) {
  const std::set<std::string> kinds = table_kinds(table);
  if (page.any || kinds.contains("any")) return;
  for (const std::string& kind : kinds)
    if (!page.kinds.contains(kind)) found.push_back(at + ": the table answers " + kind + ", the page does not take it");
  if (page.has_members && names_members(table)) {
    for (const auto& [name, member] : page.members) {
      const Json* given = table_member(table, name);
      if (!given) {
        if (member.second && !table["open"].get<bool>())
          found.push_back(at + "." + name + ": the page counts on it, the table never answers it");
        continue;
      }
      if (member.second && !(*given)["required"].get<bool>())
        found.push_back(at + "." + name + ": the page counts on it, the table may leave it out");
      check_answered(at + "." + name, (*given)["shape"], *member.first, found);
    }
  }
  if (page.items && table.contains("items")) check_answered(at + "[]", table["items"], *page.items, found);
}

// Every disagreement between the page's types in `source` and the table's `shapes`.
std::vector<std::string> disagreements(const std::string& source, const Json& shapes) {
  PageTypes types(source);
  std::vector<std::string> found;
  for (const auto& [name, sides] : types.methods()) {
    if (!shapes.contains(name)) continue;  // answered by the bridge, or not at all (checked above)
    check_sent(name + " params", types.parse(sides.first), shapes[name]["params"], found);
    check_answered(name + " result", shapes[name]["result"], types.parse(sides.second), found);
  }
  return found;
}

std::string page_source() {
  std::ifstream in(std::string(TOVIRA_SOURCE_DIR) + "/ui/src/bridge/protocol.ts");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(MethodAgreement, PageTypesHaveTheTablesShapes) {
  const Json shapes = tovira_app_server::runtime::HostRequests::method_shapes();
  ASSERT_TRUE(shapes.contains("turn/start"));
  // Known, and why each is sound.
  const std::set<std::string> explained = {
      // A runtime without a plugin store answers {}; the desktop always has one.
      "plugin/list result.plugins: the page counts on it, the table may leave it out",
  };
  std::vector<std::string> found = disagreements(page_source(), shapes);
  std::erase_if(found, [&](const std::string& f) { return explained.contains(f); });
  EXPECT_TRUE(found.empty()) << joined(found);
}

// The check finds a page type that drifted from the table, on either side of a method.
TEST(MethodAgreement, ADriftedPageTypeIsFound) {
  const Json shapes = tovira_app_server::runtime::HostRequests::method_shapes();
  struct Case {
    const char* page;
    const char* finding;
  };
  const Case cases[] = {
      {R"("turn/start": [{ sessionId: number; text: string }, { turnId: string }];)",
       "turn/start params.sessionId: the page sends number, the table does not read it"},
      {R"("turn/start": [{ text: string }, { turnId: string }];)",
       "turn/start params.sessionId: the table requires it, the page may leave it out"},
      {R"("turn/start": [{ sessionId: string; txt: string }, { turnId: string }];)",
       "turn/start params.txt: the page sends it, the table does not read it"},
      {R"("turn/start": [{ sessionId: string }, { turnId: string; queued: boolean }];)",
       "turn/start result.queued: the page counts on it, the table may leave it out"},
      {R"("session/queueEdit": [Edit, { edited: boolean; at: number }];)",
       "session/queueEdit result.at: the page counts on it, the table never answers it"},
      {R"("session/search/cancel": [{ requestId: string }, { cancelled: string }];)",
       "session/search/cancel result.cancelled: the table answers boolean, the page does not take it"},
  };
  for (const Case& c : cases) {
    const std::string page = std::string("interface Edit { sessionId: string; requestId: string; text: string; ") +
                             "expectedText: string }\nexport interface Methods {\n  " + c.page + "\n}\n";
    const std::vector<std::string> found = disagreements(page, shapes);
    EXPECT_NE(std::find(found.begin(), found.end(), c.finding), found.end()) << c.page << "\n" << joined(found);
  }
}

}  // namespace

// The front matter of a SKILL.md: a small line reader of top-level `name` and
// `description` keys (plain one-line values, optionally quoted, or "|" and ">" blocks),
// never a YAML parser. Callers turn "\r\n" into "\n" first.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tovira_app_server::skills::frontmatter {

struct Split {
  std::map<std::string, std::string> fields;  // only "name" and "description"
  std::string_view body;                      // a part of the input
};

// Never fails: malformed input only gives fewer fields, or no front matter at all.
Split split(std::string_view text);

}  // namespace tovira_app_server::skills::frontmatter

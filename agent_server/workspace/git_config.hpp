// git's configuration files read as git reads them: section headers anywhere on a line
// (several on one, or parted by a lone carriage return, which git takes as a space), quoted
// subsections with their escapes, values with quotes, escapes, comments and continued lines.
// What the write rules need of a configuration: whether it holds a section whose values git
// runs or that brings in more configuration, and the files and folders it names through
// `include`, `includeIf` and `core.hooksPath`. Every read is bounded in bytes, entries,
// include depth and file count.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovira_app_server::agent_tools::git_config {

struct Entry {
  std::string section;                    // lower case
  std::optional<std::string> subsection;  // as written ("x" of [a "x"]), lower case for [a.x]
  std::string key;                        // lower case
  std::optional<std::string> value;       // none: a key without "=" (true)
};

struct Parsed {
  std::vector<std::string> sections;  // every header's section, lower case, in order
  std::vector<Entry> entries;
};

// The headers and entries of `text`. Where git would stop at a malformed line, the reading
// goes on at the next line, so nothing written after one is missed.
Parsed parse(std::string_view text);

// Whether `text` holds a section whose values git runs or that brings in more configuration:
// a file holding one is read by git as its own configuration.
bool runs_or_includes(std::string_view text);

// The paths a configuration names, with what its includes name in turn.
struct Named {
  std::vector<std::string> includes;        // files brought in, absolute, as git opens them
  std::vector<std::string> hooks;           // core.hooksPath values, absolute
  std::vector<std::string> relative_hooks;  // core.hooksPath values relative to where hooks run
  std::vector<std::string> read;            // every file looked at, for telling a change later
};

// Reads the configuration file `file` (absolute) and every file it includes, as git does:
// "~/" is the home folder `home`, a relative include is relative to the including file's
// folder. A file that does not exist names nothing.
void gather(const std::string& file, const std::string& home, Named& out);

}  // namespace tovira_app_server::agent_tools::git_config

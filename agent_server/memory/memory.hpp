// Long-term memory: the global file beside the application database (with the legacy
// file beside the agent home as a fallback for reading) and the workspace file
// ".tovira/memory.md". Access locates, reads and writes them with size limits and an
// optimistic check; it also builds the prompt's memory block and serves `remember`.
// Every write holds the process-wide write lock.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::memory {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;
using StopCheck = std::function<bool()>;

inline constexpr std::size_t kWriteLimit = 32768;
inline constexpr std::size_t kReadLimit = 524288;
inline constexpr std::size_t kFactLimit = 2000;
inline constexpr std::size_t kPromptLimit = 32768;
// Global memory texts kept between reads while their files stay unchanged.
inline constexpr std::size_t kKeptFiles = 4;

// How many global memory texts are kept now (at most kKeptFiles).
std::size_t kept_files_count();
// How old a file's times must be before its text is kept (2 s; tests shorten it).
void set_settle_seconds(int seconds);

// Serialises every memory write of the process.
std::mutex& write_lock();

enum class Scope { Global, Workspace };
tovira::platform::Result<Scope> parse_scope(std::string_view text);

// Fails when the text is longer than `limit` bytes or holds a NUL byte.
tovira::platform::Result<void> validate(std::string_view text, std::size_t limit);

// The parameters of "memory/save".
struct Save {
  std::string scope;
  std::string content;
  std::string expected_content;
  bool expected_exists = false;
  static tovira::platform::Result<Save> read(const Json& params);
};

}  // namespace tovira_app_server::memory
namespace tovira_app_server::agent_tools {
class Workspace;
}
namespace tovira_app_server::memory {

class Access {
 public:
  Access(const Path& agent_home, const std::optional<Path>& database, std::string_view workdir);
  // The same, given what agent_tools::Workspace::open returned for `workdir` just before (null
  // when it returned nothing): its root and protected list serve here without resolving them
  // again.
  Access(const Path& agent_home, const std::optional<Path>& database, std::string_view workdir,
         const agent_tools::Workspace* opened);
  Access(Access&&) noexcept;
  ~Access();

  tovira::platform::Result<std::optional<std::string>> read(Scope scope) const;
  tovira::platform::Result<Json> document(Scope scope) const;
  // {"global": Document, "workspace": Document or null}
  tovira::platform::Result<Json> documents() const;
  tovira::platform::Result<Json> save(const Save& save) const;
  // The write step shared by save and remember; `expected` none means the file must not exist.
  tovira::platform::Result<void> replace(Scope scope, const std::optional<std::string>& expected, std::string_view text,
                                         const StopCheck& stopped) const;

  // The memory block of the system instructions; empty when there is nothing to show.
  std::string instructions() const;
  // The scope and trimmed fact of a `remember` call's arguments.
  tovira::platform::Result<std::pair<Scope, std::string>> prepare(std::string_view arguments) const;
  // Appends "- (date) fact" to the scope's file unless an entry already holds the fact (a fact
  // of several lines is one entry, its later lines following the first).
  tovira::platform::Result<std::string> remember(Scope scope, std::string_view fact, std::string_view date,
                                                 const StopCheck& stopped) const;

  bool has_workspace() const { return workspace_ != nullptr; }
  bool has_global() const { return global_.has_value(); }

 private:
  std::optional<Path> global_;
  std::optional<Path> legacy_;
  std::optional<std::string> workspace_text_;
  std::unique_ptr<agent_tools::Workspace> workspace_;
};

// Reads a picked Markdown or text file for the memory editor: {"path", "content"}.
tovira::platform::Result<Json> import(const Path& agent_home, const std::optional<Path>& database, const Path& picked);

// The `remember` tool definition.
Json remember_definition();

}  // namespace tovira_app_server::memory

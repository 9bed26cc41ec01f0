#include "agent_server/workspace/session.hpp"

#include <sys/stat.h>

#include <cctype>
#include <set>

#include "agent_server/common/texts.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"
#include "agent_server/common/stores.hpp"

namespace tovira_app_server::agent_tools::files {

namespace ptext = tovira::platform::text;
namespace sqlite = tovira::platform::sqlite;
using tovira::platform::Result;

namespace {

template <typename T>
Result<T> fail(const char* text) {
  return std::unexpected(std::string(text));
}

}  // namespace

Result<std::string> session_workdir(const Path& agent_home, std::string_view session_id) {
  auto conn = sqlite::open_existing_store(common::stores::kSessions, agent_home / common::stores::kSessionsFile, false);
  if (!conn || !*conn) return fail<std::string>(common::texts::kWorkspaceUnreadable);
  auto& c = **conn;
  auto has = c.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info('sessions') WHERE name = ?)");
  if (!has || !has->bind_all("archived_at")) return fail<std::string>(common::texts::kWorkspaceUnreadable);
  auto row = has->step();
  if (!row || !*row) return fail<std::string>(common::texts::kWorkspaceUnreadable);
  auto archived = has->get_i64(0);
  if (!archived) return fail<std::string>(common::texts::kWorkspaceUnreadable);
  auto st = c.prepare(*archived ? "SELECT workdir FROM sessions WHERE id=? AND archived_at=0"
                                : "SELECT workdir FROM sessions WHERE id=?");
  if (!st || !st->bind_all(session_id)) return fail<std::string>(common::texts::kWorkspaceUnreadable);
  auto got = st->step();
  if (!got) return fail<std::string>(common::texts::kWorkspaceUnreadable);
  if (!*got) return fail<std::string>(common::texts::kNoUsableSession);
  auto text = st->get_text(0);
  if (!text) return fail<std::string>(common::texts::kWorkspaceUnreadable);
  return *text;
}

Result<std::optional<Workspace>> session_workspace(const Path& agent_home, const std::optional<Path>& database_path,
                                                   std::string_view session_id) {
  auto dir = session_workdir(agent_home, session_id);
  if (!dir) return std::unexpected(dir.error());
  return Workspace::open(*dir, agent_home, database_path);
}

std::string extension(const Path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  if (!ptext::valid_utf8(ext)) return "";
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::optional<std::string> media_mime(std::string_view e) {
  if (e == "png") return "image/png";
  if (e == "jpg" || e == "jpeg") return "image/jpeg";
  if (e == "gif") return "image/gif";
  if (e == "webp") return "image/webp";
  if (e == "mp3") return "audio/mpeg";
  if (e == "m4a" || e == "mp4") return "audio/mp4";
  if (e == "wav") return "audio/wav";
  if (e == "ogg" || e == "opus") return "audio/ogg";
  if (e == "aac") return "audio/aac";
  if (e == "webm") return "audio/webm";
  if (e == "flac") return "audio/flac";
  return std::nullopt;
}

Result<std::pair<Path, bool>> open_target(const Workspace& w, std::string_view path) {
  auto rel = w.file_path(path);
  if (!rel) return std::unexpected(rel.error());
  auto meta = w.entry_metadata(*rel);
  if (!meta) return std::unexpected(meta.error());
  std::string ext = extension(*rel);
  static const std::set<std::string> docs = {"md",   "markdown", "pdf", "doc", "docx", "xls", "xlsx", "ppt",
                                             "pptx", "odt",      "ods", "odp", "rtf",  "txt", "csv",  "tsv"};
  bool openable = S_ISREG(meta->st_mode) && (meta->st_mode & 0111) == 0 && (media_mime(ext) || docs.count(ext));
  return std::make_pair(w.root() / *rel, openable);
}

}  // namespace tovira_app_server::agent_tools::files

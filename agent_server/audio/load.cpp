// Audio read back for transcription: a staged upload by its name, or a file of the
// session's workspace. Both are opened below a directory handle one component at a time
// without following links, and read through a reader that stops one byte over the cap,
// so an oversized or growing file costs at most the cap plus one byte.
#include <unistd.h>

#include <cerrno>

#include "agent_server/audio/audio.hpp"
#include "agent_server/audio/texts.hpp"
#include "agent_server/workspace/workspace.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::audio {

using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

constexpr std::string_view kStagedExtensions[] = {"wav", "mp3", "m4a", "ogg", "aac", "webm", "flac"};

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The extension of a path's last component, as staging reads a file name.
std::optional<std::string_view> path_extension(std::string_view path) {
  std::string_view last = path;
  if (auto cut = last.find_last_of('/'); cut != std::string_view::npos) last = last.substr(cut + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
  std::string_view ext = last.substr(dot + 1);
  if (!tovira::platform::text::valid_utf8(ext)) return std::nullopt;
  return ext;
}

}  // namespace

Result<std::string> staged_extension(std::string_view name) {
  auto dot = name.find('.');
  if (dot != 32) return fail(texts::kBadStagedName);
  for (char c : name.substr(0, dot))
    if (!hex_digit(c)) return fail(texts::kBadStagedName);
  std::string_view ext = name.substr(dot + 1);
  for (std::string_view known : kStagedExtensions)
    if (ext == known) return std::string(ext);
  return fail(texts::kBadStagedName);
}

Result<Audio> load_staged(const Path& root, std::string_view name) {
  // The name check keeps separators and ".." out before anything touches the disk.
  std::string ext = TRY(staged_extension(name));
  auto dir = agent_tools::canonical_path(root / "audio");
  if (!dir) return fail(texts::kNoStagedDir);
  TRY(agent_tools::open_canonical_dir(*dir));
  auto staged = TRY(agent_tools::Workspace::over(*dir, {}));
  auto relative = TRY(staged.file_path(name));
  auto file = TRY(staged.open_file(relative));
  auto bytes = tovira::platform::fs::read_up_to(file.fd.get(), kMaxBytes + 1);
  if (!bytes) return fail(texts::kStagedUnreadable);
  return Audio::validated(ext, std::move(*bytes));
}

Result<Audio> read_workspace(const agent_tools::Workspace& workspace, std::string_view path) {
  auto ext = path_extension(path);
  if (!ext) return fail(texts::kNoType);
  auto relative = TRY(workspace.file_path(path));
  auto file = TRY(workspace.open_file(relative));
  auto bytes = tovira::platform::fs::read_up_to(file.fd.get(), kMaxBytes + 1);
  if (!bytes) return fail(texts::kWorkspaceUnreadable);
  return Audio::validated(*ext, std::move(*bytes));
}

}  // namespace tovira_app_server::audio

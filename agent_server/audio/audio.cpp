// Audio as data: the format check, the page's Base64 form and the staging of an upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent_server/agent_tools/files.hpp"
#include "agent_server/audio/audio.hpp"
#include "agent_server/audio/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::audio {

using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

// One accepted format name, with the canonical extension and the MIME type it maps to.
struct Format {
  const char* name;
  const char* extension;
  const char* mime;
};

// The names mp4 and opus become the extensions m4a and ogg. An extension added here must also go
// into kStagedExtensions in load.cpp, or its uploads could be staged but not read back.
constexpr Format kFormats[] = {
    {"wav", "wav", "audio/wav"}, {"mp3", "mp3", "audio/mpeg"},   {"m4a", "m4a", "audio/mp4"},
    {"mp4", "m4a", "audio/mp4"}, {"ogg", "ogg", "audio/ogg"},    {"opus", "ogg", "audio/ogg"},
    {"aac", "aac", "audio/aac"}, {"webm", "webm", "audio/webm"}, {"flac", "flac", "audio/flac"},
};

}  // namespace

// Matches the name without regard to ASCII case, then checks the size, then the content against
// the canonical extension. Exactly kMaxBytes still passes; load.cpp reads one byte more so that an
// oversized file fails here.
Result<Audio> Audio::validated(std::string_view format, std::string bytes) {
  std::string name = tovira::platform::text::ascii_lower(format);
  const Format* found = nullptr;
  for (const Format& f : kFormats)
    if (name == f.name) found = &f;
  if (!found) return fail(texts::kUnsupported);
  if (bytes.size() > kMaxBytes) return fail(texts::kTooLarge);
  if (!agent_tools::files::valid_media(found->extension, bytes)) return fail(texts::kMismatch);
  return Audio{std::move(bytes), found->extension, found->mime};
}

Result<std::string> decode(std::string_view base64) {
  // Checked before decoding, so an oversized text costs no decoding. Unpadded text of this length
  // would decode to 26,214,402 bytes, two over kMaxBytes, so the exact limit is left to
  // Audio::validated.
  if (base64.size() > kMaxBase64) return fail(texts::kTooLarge);
  auto bytes = tovira::platform::base64::decode(base64);
  if (!bytes) return fail(texts::kBadBase64);
  return std::move(*bytes);
}

Result<std::string> stage(const Path& root, std::string_view name, std::string bytes) {
  // The extension of the final component; a name whose only dot leads it has none.
  std::string_view last = name;
  if (auto cut = last.find_last_of('/'); cut != std::string_view::npos) last = last.substr(cut + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return fail(texts::kNoType);
  std::string_view ext = last.substr(dot + 1);
  if (!tovira::platform::text::valid_utf8(ext)) return fail(texts::kNoType);
  // Validation comes before any disk access. A name such as "a/take.1.MP3" gives "MP3" here and is
  // staged with the extension "mp3".
  Audio audio = TRY(Audio::validated(ext, std::move(bytes)));
  Path dir = root / "audio";
  if (!tovira::platform::fs::create_dir_all(dir, 0777)) return fail(texts::kNoDir);
  // A temporary file of our own, flushed, then linked to a fresh name: a staged name exists
  // only once its bytes are on disk, and nothing already there is ever replaced.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  std::string tmp_name;
  // Where the unnamed file can't be opened, a named one takes its place. O_EXCL and O_NOFOLLOW
  // make the open fail if that name already exists, even as a symbolic link.
  if (fd < 0) {
    tmp_name = ".tmp" + tovira::platform::crypto::uuid_v4_simple().substr(0, 6);
    fd = ::open((dir / tmp_name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(texts::kNoFile);
  }
  auto cleanup = [&] {
    ::close(fd);
    if (!tmp_name.empty()) ::unlink((dir / tmp_name).c_str());
  };
  std::size_t done = 0;
  // A write may take only part of the bytes, so the loop continues from done; an interrupted call
  // is repeated, and a result of zero counts as failure so that the loop can't spin.
  while (done < audio.bytes.size()) {
    ssize_t n = ::write(fd, audio.bytes.data() + done, audio.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      cleanup();
      return fail(texts::kWriteFailed);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    cleanup();
    return fail(texts::kWriteFailed);
  }
  std::string staged = tovira::platform::crypto::uuid_v4_simple() + "." + audio.extension;
  int linked;
  // An unnamed file can only be linked through its descriptor's /proc entry, which is a symbolic
  // link and so needs AT_SYMLINK_FOLLOW. In both branches linkat fails if the target name exists.
  if (tmp_name.empty()) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    linked = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, (dir / staged).c_str(), AT_SYMLINK_FOLLOW);
  } else {
    linked = ::linkat(AT_FDCWD, (dir / tmp_name).c_str(), AT_FDCWD, (dir / staged).c_str(), 0);
  }
  // Must follow linkat: closing the descriptor earlier would discard the unnamed file, and
  // unlinking earlier would remove the source name of the fallback. Afterwards only the staged
  // name remains.
  cleanup();
  if (linked != 0) return fail(texts::kSaveFailed);
  return staged;
}

}  // namespace tovira_app_server::audio

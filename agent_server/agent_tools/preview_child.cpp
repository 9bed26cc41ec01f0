// The one door to the picture codecs: every preview is made in a forked copy of this
// process (platform/process/forked.hpp), so a picture built to exhaust a codec (frames of
// gigapixels, thousands of scans) ends that copy, not the server and its sessions, and an
// interrupted turn or a stopping channel ends it at once.
#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>

#include "agent_server/agent_tools/picture_part.hpp"
#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/agent_tools/view_image.hpp"
#include "agent_server/common/texts.hpp"
#include "platform/process/forked.hpp"

namespace tovira_app_server::agent_tools::view_image {

namespace process = tovira::platform::process;
using tovira::platform::Result;

namespace {

// What the copy sends, once: 'P' note-length(4) note jpeg-length(4) jpeg, or 'E' length(4)
// text. A preview is at most 1568 × 1568 pixels: its JPEG is far below the bound.
constexpr char kPreview = 'P', kFailure = 'E';
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxJpeg = 16u << 20;
constexpr std::size_t kMaxAnswer = 1 + 4 + kMaxText + 4 + kMaxJpeg;

void put_u32(std::string& out, std::size_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The 32-bit length at `at` and the bytes after it, moving `at` past them.
std::optional<std::string_view> take_sized(std::string_view in, std::size_t& at, std::size_t most) {
  if (in.size() - at < 4) return std::nullopt;
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::size_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  at += 4;
  if (n > most || in.size() - at < n) return std::nullopt;
  std::string_view out = in.substr(at, n);
  at += n;
  return out;
}

int make_in_copy(int fd, const PictureTable& part, std::string_view bytes) {
  auto made = part.decode_picture(bytes);
  std::string out;
  if (made && made->second.size() <= kMaxText && made->first.size() <= kMaxJpeg) {
    out += kPreview;
    put_u32(out, made->second.size());
    out += made->second;
    put_u32(out, made->first.size());
    out += made->first;
  } else {
    std::string text = made ? std::string(texts::kImageDecoderEnded) : made.error().message.substr(0, kMaxText);
    out += kFailure;
    put_u32(out, text.size());
    out += text;
  }
  return process::write_all(fd, out) ? 0 : 1;
}

// The copy's answer, when it sent a whole one.
std::optional<Result<std::pair<std::string, std::string>>> read_answer(std::string_view in) {
  if (in.empty()) return std::nullopt;
  std::size_t at = 1;
  if (in[0] == kFailure) {
    auto text = take_sized(in, at, kMaxText);
    if (!text || at != in.size()) return std::nullopt;
    return std::unexpected(std::string(*text));
  }
  if (in[0] != kPreview) return std::nullopt;
  auto note = take_sized(in, at, kMaxText);
  auto jpeg = note ? take_sized(in, at, kMaxJpeg) : std::nullopt;
  if (!jpeg || at != in.size()) return std::nullopt;
  return std::make_pair(std::string(*jpeg), std::string(*note));
}

}  // namespace

Result<std::pair<std::string, std::string>> preview(std::string_view bytes,
                                                    const tovira::platform::async::CancellationToken& stop,
                                                    const PreviewLimits& limits) {
  // Loaded here, before the fork: the copy only calls into it.
  const PictureTable* part = TRY(picture_part());
  std::string answer;
  auto take = [&](std::string_view chunk) {
    if (answer.size() + chunk.size() > kMaxAnswer) return false;
    answer.append(chunk);
    return true;
  };
  process::ForkOutcome ran = process::run_forked(
      process::ForkLimits{limits.time, limits.memory}, [&] { return stop.is_cancelled(); },
      [&](int fd) { return make_in_copy(fd, *part, bytes); }, take);
  if (ran.end == process::ForkEnd::Stopped) return std::unexpected(std::string(common::texts::kInterrupted));
  if (ran.end == process::ForkEnd::NotStarted) return std::unexpected(std::string(texts::kImageDecoderEnded));
  if (auto got = read_answer(answer); got && ran.end == process::ForkEnd::Finished) return std::move(*got);
  if (ran.out_of_time()) return std::unexpected(std::string(texts::kImageTimeLimit));
  // The out-of-memory killer's SIGKILL, or a codec that met the memory limit outside our own
  // allocations and aborted.
  if (ran.signalled(SIGKILL) || ran.signalled(SIGABRT)) return std::unexpected(std::string(texts::kImageMemoryLimit));
  return std::unexpected(std::string(texts::kImageDecoderEnded));
}

}  // namespace tovira_app_server::agent_tools::view_image

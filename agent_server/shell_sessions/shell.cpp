// One shell and the wrapper protocol: the command runs through eval with stdin on the null
// device, then a trailer of NUL-separated fields (marker, status, physical directory)
// closes its output on the shell's single stream.
#include <charconv>

#include "agent_server/shell_sessions/shell_sessions.hpp"
#include "agent_server/shell_sessions/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/intake/intake.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::shell_sessions {

namespace async = tovira::platform::async;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

// Nothing is special to sh between single quotes, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens it again. The input it's becomes 'it'\''s'.
std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

// from_chars takes no leading plus, hence the strip. The check on ptr refuses trailing characters
// such as 12x, and an empty string or a lone plus gives no value.
std::optional<int32_t> parse_status(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Shell::Shell(process::Child child, Path cwd, bool sandboxed)
    : child_(std::move(child)), cwd_(std::move(cwd)), sandboxed_(sandboxed) {}

// Returns the bytes up to the next NUL and consumes that NUL. Bytes beyond the NUL stay in buffer_
// from pos_ on for the next call, so calls must be made one after another in the order of the
// trailer's fields.
async::Task<Result<Shell::Segment>> Shell::segment(std::size_t limit) {
  Segment seg;
  process::Pipe* out = child_.stdout_pipe();
  for (;;) {
    if (pos_ < buffer_.size()) {
      auto nul = buffer_.find('\0', pos_);
      std::size_t end = nul == std::string::npos ? buffer_.size() : nul;
      std::size_t room = limit > seg.bytes.size() ? limit - seg.bytes.size() : 0;
      std::size_t take = std::min(end - pos_, room);
      seg.bytes.append(buffer_, pos_, take);
      // Bytes past the limit are dropped but still consumed, which keeps the stream in step. With
      // a limit of 16 and 20 bytes before the NUL, 16 are stored and pos_ passes all 20.
      if (end - pos_ > take) seg.truncated = true;
      pos_ = end;
      if (nul != std::string::npos) {
        pos_ = nul + 1;
        co_return seg;
      }
    }
    // Control gets here only when pos_ has reached the end of the buffer, so overwriting it loses
    // nothing.
    buffer_.resize(8192);
    pos_ = 0;
    std::size_t n = out ? co_await out->read_some(buffer_.data(), buffer_.size()) : 0;
    buffer_.resize(n);
    if (n == 0) co_return std::unexpected(std::string(texts::kExited));
    // A command that prints without end still lets the call's interrupt in between pieces.
    auto verdict = co_await intake_.pass(n);
    if (verdict != tovira::platform::intake::Verdict::more) co_return std::unexpected(std::string(texts::kExited));
  }
}

async::Task<Result<Evaluation>> Shell::evaluate(std::string command) {
  std::string marker = tovira::platform::crypto::uuid_v4_simple();
  std::string dir = cwd_.string();
  if (!text::valid_utf8(dir)) co_return std::unexpected(std::string(texts::kNotUtf8));
  std::string script;
  // Command substitution strips trailing newlines, so a dot is printed after pwd and both sides
  // end in a newline and a dot. `command` bypasses shell functions named pwd or printf that an
  // earlier command defined.
  script += "if [ \"$(command pwd -P; command printf .)\" = " + quote(dir + "\n.") + " ]; then\n";
  // eval runs in this shell and not in a subshell, so a cd or an export outlives the command. Its
  // null stdin keeps the command from swallowing the trailer line that follows in the same script.
  script += "  eval " + quote(command) + " </dev/null\n";
  script += "else\n";
  script += "  command printf '%s\\n' '" + std::string(texts::kDirectoryMoved) + "'\n";
  script += "  false\n";
  script += "fi\n";
  // Must come straight after fi, because $? has to be the status of the branch that ran.
  script +=
      "command printf '\\000%s\\000%s\\000%s\\000' '" + marker + "' \"$?\" \"$(command pwd -P; command printf .)\"\n";
  process::Pipe* in = child_.stdin_pipe();
  bool written = in ? co_await in->write_all(script) : false;
  if (!written) co_return std::unexpected(std::string(texts::kExited));

  auto first = co_await segment(kOutputCap);
  if (!first) co_return std::unexpected(first.error());
  std::string output = std::move(first->bytes);
  bool complete = !first->truncated;
  for (;;) {
    std::size_t room = output.size() < kOutputCap ? kOutputCap - output.size() : 0;
    // Even when the output is full the limit stays at the marker's length, or the marker would
    // come back truncated and never match.
    auto seg = co_await segment(std::max<std::size_t>(marker.size(), room));
    if (!seg) co_return std::unexpected(seg.error());
    if (!seg->truncated && seg->bytes == marker) break;
    // Output that held a NUL byte of its own: put the separator back and go on.
    complete = complete && !seg->truncated && seg->bytes.size() < room;
    if (room > 0) {
      output += '\0';
      output.append(seg->bytes, 0, std::min(seg->bytes.size(), room - 1));
    }
  }
  auto status_seg = co_await segment(16);
  if (!status_seg) co_return std::unexpected(status_seg.error());
  auto dir_seg = co_await segment(32768);
  if (!dir_seg) co_return std::unexpected(dir_seg.error());
  auto status = parse_status(status_seg->bytes);
  const std::string& d = dir_seg->bytes;
  if (status_seg->truncated || dir_seg->truncated || !status || !text::valid_utf8(d) || d.size() < 2 ||
      !d.ends_with("\n.") || d[0] != '/')
    co_return std::unexpected(std::string(texts::kBadReply));

  Evaluation ev;
  ev.text = text::lossy_utf8(output);
  ev.complete = complete;
  // Replacing invalid bytes can make the text longer, so the cap is applied again, this time on a
  // character boundary.
  if (ev.text.size() > kOutputCap) {
    ev.text.resize(text::floor_char_boundary(ev.text, kOutputCap));
    ev.complete = false;
  }
  ev.status = *status;
  // Drops the newline and the dot. cwd_ is not changed here; until set_cwd is called, the next
  // script still compares with the old directory.
  ev.cwd = d.substr(0, d.size() - 2);
  co_return ev;
}

}  // namespace tovira_app_server::shell_sessions

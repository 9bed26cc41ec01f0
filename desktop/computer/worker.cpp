/*
 * Carries one request to a child process and one framed reply back. reply() is the child's half;
 * exchange() is the parent's half, which spawns the child, sends the request, collects the output,
 * waits for the exit and only then decodes the frame. run() sits on top of exchange(), turning
 * window filters into JSON and the payload back into JSON. Failures travel as text in the Result,
 * whether they arose in the parent or came from the child.
 */
#include "desktop/computer/worker.hpp"

#include <unistd.h>

#include <cstdio>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "desktop/computer/texts.hpp"
#include "platform/async/select.hpp"
#include "platform/intake/intake.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::computer::worker {

namespace async = tovira::platform::async;
namespace process = tovira::platform::process;
namespace json = tovira::platform::json;
using tovira::platform::Result;

int reply(const Result<std::string>& result) {
  // The status byte goes first, so a success holding "[]" leaves as three bytes: 0, then the two
  // brackets.
  std::string frame(1, result ? '\0' : '\1');
  frame += result ? *result : result.error().message;
  std::size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::write(STDOUT_FILENO, frame.data() + done, frame.size() - done);
    // A signal may interrupt the write before anything is sent, which is no failure. A short write
    // simply continues from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    done += std::size_t(n);
  }
  return 0;
}

namespace {

// The failure text as the model sees it: valid UTF-8, its first 240 characters.
std::string failure_text(std::string_view bytes) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < bytes.size() && chars < 240;) {
    unsigned char c = bytes[i];
    // The lead byte gives the sequence length, so 0xE4 means 3. A stray continuation byte, or 0xF8
    // and above, gives 0 and is treated as invalid.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && tovira::platform::text::valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so a valid character right after a broken one survives: 0xE4
      // followed by "A" becomes U+FFFD and "A". The replacement counts toward the 240.
      out += "\xEF\xBF\xBD";
      i += 1;
    }
    ++chars;
  }
  return out;
}

}  // namespace

async::Task<Result<std::string>> exchange(std::filesystem::path program, std::vector<std::string> args,
                                          std::optional<std::string> request, std::chrono::milliseconds limit,
                                          std::size_t cap) {
  process::SpawnOptions options;
  options.program = program.string();
  options.args = std::move(args);
  options.env = process::Environment::inherit();
  // An empty request still gets a pipe, which is closed after nothing is written; only an absent
  // one gets the null device.
  options.stdin_mode = request ? process::Stdio::Pipe : process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Null;
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = process::Child::spawn(executor, std::move(options));
  if (!child) co_return std::unexpected(std::string(texts::kSpawn));
  if (!child->stdout_pipe()) co_return std::unexpected(std::string(texts::kNoOutput));
  // The child is killed and reaped with the Child when this exchange ends or is dropped.
  auto work = [](process::Child& child, std::optional<std::string> request,
                 std::size_t cap) -> async::Task<Result<std::string>> {
    // The whole request is written before any output is read, so a worker must take in its request
    // before it writes more than a pipe can hold, or both sides would wait on each other until the
    // deadline.
    if (request) {
      process::Pipe* in = child.stdin_pipe();
      if (!in) co_return std::unexpected(std::string(texts::kWrite));
      bool written = co_await in->write_all(*request);
      if (!written) co_return std::unexpected(std::string(texts::kWrite));
      // Closing the pipe gives a worker that reads to the end of its input that end.
      in->close();
    }
    std::string out;
    char buf[65536];
    tovira::platform::intake::Intake counted(tovira::platform::intake::Bounds{.total = cap});
    for (;;) {
      std::size_t n = 0;
      try {
        n = co_await child.stdout_pipe()->read_some(buf, sizeof buf);
      } catch (const boost::system::system_error& e) {
        // A cancelled read is the time limit's: it ends the exchange as a time-out.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        co_return std::unexpected(std::string(texts::kRead));
      }
      if (n == 0) break;
      // Each chunk is counted before it is appended, so a refused chunk never reaches `out`.
      auto verdict = co_await counted.pass(n);
      if (verdict != tovira::platform::intake::Verdict::more) co_return std::unexpected(std::string(texts::kTooLarge));
      out.append(buf, n);
    }
    process::ExitStatus status;
    try {
      status = co_await child.wait();
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      co_return std::unexpected(std::string(texts::kWait));
    }
    if (!status.success()) co_return std::unexpected(std::string(texts::kExit));
    co_return out;
  };
  // One deadline spans writing, reading and waiting for the exit. `work` holds the child by
  // reference, so the child has to stay in this frame until the race is over.
  auto raced = co_await async::with_deadline(work(*child, std::move(request), cap), async::deadline_after(limit));
  if (!raced.is_done()) {
    child->kill_and_reap();
    co_return std::unexpected(std::string(texts::kTimeout));
  }
  Result<std::string> out = std::move(raced).value();
  if (!out) {
    // The child may still be running here, for instance when its output went over the cap and
    // nobody reads the rest.
    child->kill_and_reap();
    co_return out;
  }
  const std::string& frame = *out;
  // A success needs a payload, so a lone 0 byte is refused; a lone 1 byte is accepted and gives an
  // empty failure text.
  if (frame.empty() || (frame[0] == '\0' && frame.size() == 1) || (frame[0] != '\0' && frame[0] != '\1'))
    co_return std::unexpected(std::string(texts::kBadFrame));
  if (frame[0] == '\0') co_return frame.substr(1);
  co_return std::unexpected(failure_text(std::string_view(frame).substr(1)));
}

async::Task<Result<Json>> run(Filters filters, std::filesystem::path program) {
  // The three keys are the ones parse_filters() allows. It refuses unknown keys in an object, so a
  // new filter has to be added on both sides.
  Json request = Json::object();
  request["app"] = filters.app ? Json(*filters.app) : Json(nullptr);
  request["pid"] = filters.pid ? Json(*filters.pid) : Json(nullptr);
  request["frame"] = filters.frame ? Json(*filters.frame) : Json(nullptr);
  std::vector<std::string> args{kWindowsFlag, std::to_string(::getpid())};
  auto payload =
      co_await exchange(std::move(program), std::move(args), json::dump(request), kWindowsLimit, kWindowsCap);
  if (!payload) co_return std::unexpected(payload.error());
  auto value = json::parse(*payload);
  if (!value) co_return std::unexpected(std::string(texts::kBadList));
  co_return std::move(*value);
}

}  // namespace tovira_desktop::computer::worker

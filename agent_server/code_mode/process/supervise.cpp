#include "agent_server/code_mode/process/supervise.hpp"

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "agent_server/code_mode/process/frames.hpp"
#include "agent_server/code_mode/reply.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/intake/intake.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::code_mode::process {

namespace async = tovira::platform::async;
namespace asio = boost::asio;
using async::Task;
using tovira::platform::Result;
using Outcome = Result<void>;
using Conversation = Result<Outcome>;  // the script's outcome, or an I/O error

namespace {

namespace proc = tovira::platform::process;

}  // namespace

// The worker: the same executable in its worker mode, with nothing of the agent's
// environment, its standard error discarded, in a process group of its own (the Child kills
// and reaps the whole group when dropped), started in the temporary directory.
Result<proc::Child> start_worker(async::Executor executor, const std::filesystem::path& worker) {
  proc::SpawnOptions options;
  options.program = worker.string();
  options.args = {texts::kWorkerFlag};
  options.env = proc::Environment();
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  options.cwd = ec ? std::filesystem::path("/tmp") : tmp;
  options.stdin_mode = proc::Stdio::Pipe;
  options.stdout_mode = proc::Stdio::Pipe;
  options.stderr_mode = proc::Stdio::Null;
  auto child = proc::Child::spawn(std::move(executor), std::move(options));
  if (!child)
    return std::unexpected(child.error().error ? std::string(std::strerror(child.error().error))
                                               : child.error().message);
  return std::move(*child);
}

std::optional<Opening> open_cell(proc::Child& worker, std::string_view source, std::string_view summary_json,
                                 std::chrono::milliseconds budget, std::string_view unsent) {
  auto line =
      encode(Initialization{std::string(source), std::string(summary_json), static_cast<uint64_t>(budget.count())});
  if (!line || !worker.stdin_pipe()) return std::nullopt;
  if (!unsent.empty()) line->insert(0, unsent);
  auto written = worker.stdin_pipe()->write_now(*line);
  if (!written) return std::nullopt;
  return Opening{std::move(*line), *written};
}

namespace {

Task<Result<void>> write_line(proc::Pipe& out, std::string line) {
  bool written = co_await out.write_all(line);
  if (!written) co_return std::unexpected(std::string(std::strerror(EPIPE)));
  co_return Result<void>();
}

Task<Line> read_line(proc::Pipe& in, FrameReader& reader) {
  std::string chunk(65536, '\0');
  // A worker writing without end still lets the cell's interrupt in between pieces.
  tovira::platform::intake::Intake counted;
  for (;;) {
    auto status = reader.scan();
    if (status == FrameReader::Status::Line) co_return reader.take();
    if (status == FrameReader::Status::TooLong) co_return std::unexpected(std::string(texts::kFrameTooLarge));
    std::size_t n = co_await in.read_some(chunk.data(), chunk.size());
    if (n == 0) co_return std::unexpected(FrameReader::incomplete());
    auto verdict = co_await counted.pass(n);
    if (verdict != tovira::platform::intake::Verdict::more) co_return std::unexpected(FrameReader::incomplete());
    reader.feed(chunk.data(), n);
  }
}

Task<Conversation> converse(proc::Pipe& to_worker, proc::Pipe& from_worker, Host& host, const Initialization& init,
                            std::optional<Opening> opening) {
  if (!opening) {
    auto first = encode(init);
    if (!first) co_return std::unexpected(first.error());
    opening = Opening{std::move(*first), 0};
  }
  auto writing = write_line(to_worker, opening->line.substr(opening->written));
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return std::unexpected(wrote.error());
  FrameReader reader;
  for (;;) {
    auto line = co_await read_line(from_worker, reader);
    if (!line) co_return std::unexpected(line.error());
    auto packet = parse_packet(*line);
    if (!packet) co_return std::unexpected(packet.error());
    if (auto* finished = std::get_if<Finished>(&*packet)) co_return std::move(finished->outcome);
    auto handling = host.handle(std::move(std::get<Request>(*packet)));
    Reply reply = co_await std::move(handling);
    auto frame = encode_reply(reply);
    // A reply that only outgrows the frame once escaped fails that one call, not the cell.
    if (!frame) frame = encode_reply(std::unexpected(frame.error()));
    if (!frame) co_return std::unexpected(frame.error());
    auto writing_reply = write_line(to_worker, std::move(*frame));
    auto sent = co_await std::move(writing_reply);
    if (!sent) co_return std::unexpected(sent.error());
  }
}

}  // namespace

Task<std::optional<proc::Child>> supervise(std::filesystem::path worker, std::optional<proc::Child> started,
                                           std::shared_ptr<Host> host, std::string source, std::string summary_json,
                                           std::chrono::milliseconds budget, CellControl control,
                                           async::Sender<Event> events, async::OneshotSender<std::monostate> done,
                                           std::optional<Opening> opening) {
  auto executor = co_await asio::this_coro::executor;
  std::string error;
  Outcome outcome;
  bool failed = false;
  std::optional<proc::Child> leaving;

  auto spawned = started ? Result<proc::Child>(std::move(*started)) : start_worker(executor, worker);
  if (!spawned) {
    failed = true;
    error = spawned.error().message;
  } else {
    proc::Child& child = *spawned;
    Initialization init{std::move(source), std::move(summary_json), static_cast<uint64_t>(budget.count())};
    auto conversation = converse(*child.stdin_pipe(), *child.stdout_pipe(), *host, init, std::move(opening));
    auto raced = co_await async::select(control.token, std::move(conversation), control.expires);
    if (raced.is_cancelled()) {
      failed = true;
      error = texts::kWorkerCancelled;
    } else if (raced.is_timed_out()) {
      failed = true;
      error = texts::kWorkerDeadline;
    } else if (!raced.value()) {
      failed = true;
      error = raced.value().error().message;
    } else {
      outcome = std::move(*raced.value());
    }
    if (failed) {
      child.stdin_pipe()->close();
      child.stdout_pipe()->close();
      child.kill_and_reap();
    } else {
      // The worker has said its last word and ends by itself; its result does not wait for
      // the end of a process (most of a trivial cell's time), nor for its pipes to be closed:
      // see_out closes them and sees it go.
      leaving = std::move(child);
    }
  }
  if (failed) outcome = std::unexpected(tovira::platform::text::fill(texts::kWorkerCommFailed, error));
  host.reset();
  { auto finished_with_the_cell = std::move(done); }
  auto reporting = control.report(std::move(events), std::move(outcome));
  co_await std::move(reporting);
  co_return leaving;
}

Task<void> see_out(proc::Child child, async::CancellationToken hurry, std::chrono::milliseconds grace) {
  if (child.stdin_pipe()) child.stdin_pipe()->close();
  if (child.stdout_pipe()) child.stdout_pipe()->close();
  auto waiting = child.wait();
  auto exited = co_await async::select(hurry, std::move(waiting), async::Clock::now() + grace);
  // Gone by itself or not, the group goes now: a worker still there is killed, and anything
  // it left in its group with it.
  tovira::platform::discard(exited);
  child.kill_and_reap();
}

}  // namespace tovira_app_server::code_mode::process

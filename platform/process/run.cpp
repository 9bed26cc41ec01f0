// run(): one child from spawn to reaped, both streams captured at once.
//
// The reads, the stdin write, the exit wait and the timers are callbacks on the calling
// task's strand, so nothing here needs a lock; the task only waits for the end.
#include <signal.h>

#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/oneshot.hpp"
#include "platform/intake/intake.hpp"
#include "platform/process/process.hpp"
#include "platform/process/process_impl.hpp"
#include "platform/result/discard.hpp"

namespace tovira::platform::process {

namespace {

struct RunState : std::enable_shared_from_this<RunState> {
  RunState(Executor e, Child c, RunOptions o, async::OneshotSender<bool> tx)
      : ex(e), child(std::move(c)), opt(std::move(o)), deadline_timer(e), drain_timer(e), done(std::move(tx)) {}

  Executor ex;
  Child child;
  RunOptions opt;
  RunResult result;
  boost::asio::steady_timer deadline_timer;
  boost::asio::steady_timer drain_timer;
  async::OneshotSender<bool> done;
  async::CancelRegistration registration;
  std::array<char, 64 * 1024> out_buf{};
  std::array<char, 64 * 1024> err_buf{};
  // Every piece of either stream, with the run's cancellation seen at each, however fast the
  // output comes.
  intake::Intake out_intake{intake::Bounds{}, opt.token};
  intake::Intake err_intake{intake::Bounds{}, opt.token};
  bool out_open = false;
  bool err_open = false;
  bool exited = false;
  bool stopping = false;
  bool finished = false;

  void start() {
    auto self = shared_from_this();
    result.pgid = child.pgid();
    out_open = child.stdout_pipe() != nullptr;
    err_open = child.stderr_pipe() != nullptr;
    if (out_open) read(false);
    if (err_open) read(true);
    if (auto* in = child.stdin_pipe()) {
      boost::asio::async_write(in->impl().stream, boost::asio::buffer(opt.input),
                               [self](boost::system::error_code, std::size_t) {
                                 if (auto* p = self->child.stdin_pipe()) p->close();
                               });
    }
    child.impl().async_exit([self](bool ok) { self->on_exit(ok); });
    if (opt.deadline) {
      deadline_timer.expires_at(*opt.deadline);
      deadline_timer.async_wait([self](boost::system::error_code ec) {
        if (!ec) self->stop(RunEnd::TimedOut);
      });
    }
    std::weak_ptr<RunState> weak = self;
    auto ex_copy = ex;
    registration = opt.token.on_cancel([weak, ex_copy] {
      boost::asio::post(ex_copy, [weak] {
        if (auto s = weak.lock()) s->stop(RunEnd::Cancelled);
      });
    });
  }

  void read(bool from_err) {
    auto self = shared_from_this();
    Pipe* pipe = from_err ? child.stderr_pipe() : child.stdout_pipe();
    auto& buf = from_err ? err_buf : out_buf;
    pipe->impl().stream.async_read_some(boost::asio::buffer(buf),
                                        [self, from_err](boost::system::error_code ec, std::size_t n) {
                                          intake::Intake& counted = from_err ? self->err_intake : self->out_intake;
                                          if (n > 0 && counted.take(n) == intake::Verdict::stopped)
                                            self->stop(RunEnd::Cancelled);
                                          self->on_read(from_err, ec, n);
                                        });
  }

  void on_read(bool from_err, boost::system::error_code ec, std::size_t n) {
    if (finished) return;
    if (n > 0) keep(from_err, std::string_view(from_err ? err_buf.data() : out_buf.data(), n));
    if (ec || finished) {
      close_stream(from_err);
      maybe_finish();
      return;
    }
    read(from_err);
  }

  void keep(bool from_err, std::string_view chunk) {
    if (opt.on_output) opt.on_output(chunk, from_err);
    auto& text = from_err ? result.err : result.out;
    auto cap = from_err ? opt.stderr_cap : opt.stdout_cap;
    (from_err ? result.err_total : result.out_total) += chunk.size();
    std::size_t room = text.size() < cap ? cap - text.size() : 0;
    text.append(chunk.substr(0, room));
    if (chunk.size() > room) {
      (from_err ? result.err_truncated : result.out_truncated) = true;
      if (opt.kill_at_cap && (!from_err || opt.kill_at_stderr_cap)) {
        child.kill_group(SIGKILL);
        close_stream(false);
        close_stream(true);
      }
    }
  }

  void close_stream(bool from_err) {
    bool& open = from_err ? err_open : out_open;
    if (!open) return;
    open = false;
    if (Pipe* p = from_err ? child.stderr_pipe() : child.stdout_pipe()) p->close();
  }

  void on_exit(bool ok) {
    if (finished) return;
    if (!ok) {  // the wait itself was cancelled: only abandon() does that
      return;
    }
    exited = true;
    if (auto s = child.try_wait()) result.status = *s;
    if (out_open || err_open) {
      auto self = shared_from_this();
      drain_timer.expires_after(opt.drain_after_exit);
      drain_timer.async_wait([self](boost::system::error_code ec) {
        if (ec || self->finished) return;
        if (self->out_open || self->err_open) {
          self->result.output_incomplete = true;
          self->close_stream(false);
          self->close_stream(true);
        }
      });
    }
    maybe_finish();
  }

  void stop(RunEnd why) {
    if (finished || stopping) return;
    if (exited && why == RunEnd::TimedOut) {
      // The leader ended in time; only what it left behind is still writing. That is an
      // exit with incomplete output, not a time-out.
      if (out_open || err_open) result.output_incomplete = true;
      close_stream(false);
      close_stream(true);
      maybe_finish();
      return;
    }
    stopping = true;
    result.end = why;
    child.kill_group(SIGKILL);
    // Anything that escaped the group and holds the pipes is not waited for.
    if (exited) {
      close_stream(false);
      close_stream(true);
      maybe_finish();
    }
  }

  void maybe_finish() {
    if (finished || !exited || out_open || err_open) return;
    finished = true;
    deadline_timer.cancel();
    drain_timer.cancel();
    done.send(true);
  }

  // The awaiting task went away: end everything now; the last handler frees the state and
  // with it the child, which is then killed and reaped.
  void abandon() {
    if (finished) return;
    finished = true;
    child.kill_group(SIGKILL);
    close_stream(false);
    close_stream(true);
    if (auto* in = child.stdin_pipe()) in->close();
    deadline_timer.cancel();
    drain_timer.cancel();
    child.impl().cancel_exit_wait();
  }
};

struct AbandonGuard {
  std::shared_ptr<RunState> state;
  ~AbandonGuard() {
    if (state) state->abandon();
  }
};

}  // namespace

Task<RunResult> collect(Child child, RunOptions run_options) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto channel = async::oneshot<bool>();
  auto state = std::make_shared<RunState>(ex, std::move(child), std::move(run_options), std::move(channel.first));
  state->start();
  AbandonGuard guard{state};
  // The outcome is the state's, whether the run signalled its end or dropped the signal.
  discard(co_await channel.second.recv());
  guard.state.reset();
  state->registration.reset();
  if (state->opt.leave_leftovers && state->result.end == RunEnd::Exited) state->child.leave_group();
  RunResult result = std::move(state->result);
  co_return result;
}

Task<std::expected<RunResult, SpawnError>> run(SpawnOptions options, RunOptions run_options) {
  auto ex = co_await boost::asio::this_coro::executor;
  options.stdin_mode = run_options.input.empty() ? Stdio::Null : Stdio::Pipe;
  auto child = Child::spawn(ex, std::move(options));
  if (!child) co_return std::unexpected(child.error());
  co_return co_await collect(std::move(*child), std::move(run_options));
}

}  // namespace tovira::platform::process

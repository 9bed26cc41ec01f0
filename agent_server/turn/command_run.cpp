// The turn's side of run_command: checks, the AI review or the user's confirmation, the
// start under the sandbox setting and the approval policy, the one-shot or persistent run,
// and the result for the model. Also the ask_user and read_tool_output steps and the
// approvals seam backed by the page.
#include <cstdlib>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/workspace/places.hpp"
#include "agent_server/chat_model/model.hpp"
#include "agent_server/command_review/command_review.hpp"
#include "agent_server/command_sandbox/sandbox.hpp"
#include "agent_server/command_tool/input.hpp"
#include "agent_server/question/question.hpp"
#include "agent_server/shell_sessions/shell_sessions.hpp"
#include "agent_server/tool_output/tool_output.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/command_services.hpp"
#include "agent_server/turn/command_texts.hpp"
#include "agent_server/turn/loop_services.hpp"
#include "agent_server/turn/sampling.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
namespace fs = std::filesystem;
namespace process = tovira::platform::process;
using approval::Policy;

namespace {

// ---- the approvals seam --------------------------------------------------------------

class PageApprovals final : public Approvals {
 public:
  PageApprovals(std::shared_ptr<approval::TurnApproval> a, Policy turn_policy, std::function<void(const Json&)> sink)
      : a_(std::move(a)), policy_(turn_policy), sink_(std::move(sink)) {}
  const std::string& session_id() const override { return a_->session_id(); }
  const std::string& turn_id() const override { return a_->turn_id(); }
  // Asks the turn's approval state on each call, with the turn's own policy as input, so a caller
  // that kept an earlier answer may hold an outdated one.
  Policy with_policy() const override {
    return a_->with_policy(policy_, [](Policy p) { return p; });
  }
  // Runs `act` inside the policy callback, so the work is done while that policy is in hand and
  // not after it was read.
  void under_policy(const std::function<void(Policy)>& act) const override {
    a_->with_policy(policy_, [&](Policy p) { act(p); });
  }
  async::Task<Decision> confirm_write(Json request, async::CancellationToken stop) override {
    co_return map(co_await a_->confirm(std::move(request), std::move(stop), sink_));
  }
  async::Task<Decision> confirm(Json request, async::CancellationToken stop) override {
    co_return map(co_await a_->confirm(std::move(request), std::move(stop), sink_));
  }
  async::Task<Decision> confirm_tool(std::string title, std::string detail, async::CancellationToken stop) override {
    // Three outcomes in one optional: empty means the question was canceled, otherwise the boolean
    // is the user's answer.
    auto approved = co_await a_->confirm_tool(std::move(title), std::move(detail), std::move(stop), sink_);
    if (!approved) co_return Decision::Canceled;
    co_return *approved ? Decision::Approved : Decision::Declined;
  }
  // The argument names the granted file: an allowed write covers that one file.
  bool granted_write(const fs::path& target) const override { return a_->granted_write(target); }
  void grant_write(const fs::path& target) override { a_->grant_write(target); }
  bool stopped() const override { return a_->stopped(); }
  std::unique_ptr<ComputerActivity> begin_computer_action(Json activity) override {
    // Owns the approval's action object, so the activity lasts as long as the caller keeps the
    // returned pointer.
    struct Held final : ComputerActivity {
      explicit Held(approval::ComputerAction a) : action(std::move(a)) {}
      void executing(std::string_view phase) override { action.executing(phase); }
      approval::ComputerAction action;
    };
    return std::make_unique<Held>(a_->begin_computer_action(std::move(activity), sink_));
  }

 private:
  // Keeps "no answer" apart from "no": an empty optional becomes Canceled, which callers treat as
  // an interruption, while Deny becomes Declined.
  static Decision map(std::optional<approval::Decision> d) {
    if (!d) return Decision::Canceled;
    switch (*d) {
      case approval::Decision::Deny: return Decision::Declined;
      case approval::Decision::Approve: return Decision::Approved;
      case approval::Decision::ApproveForSession: return Decision::ApprovedForSession;
    }
    // A value outside the enumerators counts as declined, never as approval.
    return Decision::Declined;
  }
  std::shared_ptr<approval::TurnApproval> a_;
  Policy policy_;
  std::function<void(const Json&)> sink_;
};

// ---- the AI reviewer -----------------------------------------------------------------

struct ReviewCancelled {};
using Review = std::variant<bool, ReviewCancelled, std::string>;

// Takes everything by value so that the payload, model and usage belong to the coroutine itself.
// The caller shares `usage` and can read the tokens counted so far even when the request was cut
// short by a stop or the deadline.
async::Task<std::expected<std::string, chat_model::ModelError>> review_request(
    std::shared_ptr<chat_model::ChatModel> model, std::string payload, std::shared_ptr<chat_model::TokenUsage> usage) {
  co_return co_await model->review_completion(command_review::texts::kInstruction, std::move(payload), *usage);
}

// Asks the reviewer model whether a command may run without the user. True lets it run and false
// sends it to the user; ReviewCancelled ends the call, and a string is a refusal to give the
// model. A timeout, a model error or an unreadable verdict all end as false, so a broken review
// costs a question and doesn't approve anything. The tokens spent are added to `record`.
async::Task<Review> review_command(ToolCallScope& scope, CommandServices& svc, const command_tool::Input& input,
                                   const fs::path& directory, AdapterResult& record) {
  // Without a reviewer, or without a payload below, the user is asked and no notice appears.
  if (!svc.reviewer) co_return false;
  auto body = command_review::payload(svc.recent_requests, input.command, directory.string(), input.reason,
                                      input.shell_session());
  if (!body) co_return false;
  int64_t started_at = wall_ms();
  auto started = std::chrono::steady_clock::now();
  Json notice = Json::object();
  // The same notice object is sent again on completion, so both events carry this id.
  notice["id"] = fresh_id("approval_review_");
  notice["kind"] = "notice";
  notice["text"] = command_review::texts::kReviewing;
  notice["startedAt"] = started_at;
  scope.emitter.item("item/started", notice);

  auto usage = std::make_shared<chat_model::TokenUsage>();
  auto work = review_request(svc.reviewer, std::move(*body), usage);
  // Whichever comes first decides: the turn's stop, the answer or the review's own time limit.
  auto raced = co_await async::select(scope.stop, std::move(work), async::deadline_after(svc.review_limit));
  std::string outcome;
  // Starts out as a failed review that allows nothing; only a verdict that parses changes that.
  bool allowed = false, failed = true, cancelled = false;
  // Cancellation and timeout have to be ruled out first, because `value()` is read only for a
  // finished request.
  if (raced.is_cancelled()) {
    outcome = command_review::texts::kCancelled;
    cancelled = true;
  } else if (raced.is_timed_out()) {
    outcome = command_review::texts::kTimedOut;
  } else if (!raced.value()) {
    outcome = command_review::texts::kFailed;
  } else if (auto verdict = command_review::parse(*raced.value()); !verdict) {
    outcome = command_review::texts::kInvalid;
  } else {
    allowed = *verdict;
    failed = false;
    outcome = allowed ? command_review::texts::kAllowed : command_review::texts::kAsk;
  }
  // Clamped at zero before the cast to unsigned below, where a negative value would turn into a
  // huge one.
  int64_t duration = std::max<int64_t>(elapsed_ms(started), 0);
  notice["text"] = outcome;
  notice["durationMs"] = static_cast<uint64_t>(duration);
  scope.emitter.item("item/completed", notice);

  int64_t in = usage->input().value_or(0), out = usage->output().value_or(0);
  // The sum is used only if the model gave no total, and it stops at the maximum: an input of
  // INT64_MAX - 5 with an output of 10 gives INT64_MAX.
  int64_t total = usage->total() ? *usage->total() : (in > INT64_MAX - out ? INT64_MAX : in + out);
  record.input += in;
  record.output += out;
  record.total += total;
  usage::ModelUse use{in, out, total, svc.reviewer->record().model_name(), "approval-review"};
  // Recorded for a failed or cancelled review too, since its tokens were spent all the same;
  // `failed` marks those.
  record.nested.push_back(usage::Event{use, "", started_at, duration, failed});

  // An active goal is charged for the review, again whatever its ending. When the usage has no
  // complete figure, the goal is told so and gets 0 as the amount.
  if (svc.goal && svc.goal->active()) {
    auto figure = usage->complete();
    auto account = [goal = svc.goal, home = scope.context.home, session = scope.context.session_id, figure]() {
      return goal->account(home, session, figure.has_value(), figure.value_or(0), true);
    };
    auto answer = co_await on_pool(scope.context.executor, std::move(account));
    // A goal that couldn't be charged stops the command, even if the reviewer allowed it.
    if (!answer) co_return answer.error().message;
    if (*answer && (*answer)->is_object()) {
      Json n = Json::object();
      n["jsonrpc"] = "2.0";
      n["method"] = "session/workUpdated";
      n["params"] = Json::object({{"sessionId", scope.context.session_id}, {"goal", **answer}});
      if (scope.context.sink) scope.context.sink(n);
      // After a cancellation the new goal state is still published, but the call ends as canceled
      // and not with a budget text.
      if (!cancelled) {
        const Json& goal = **answer;
        auto status = json::get_str(goal, "status");
        // The review itself may have used up the budget; the command is then refused although it
        // could have been allowed.
        if (status == std::string_view("budget_exhausted")) co_return std::string(command_texts::kGoalSpent);
        const Json* inc = json::get(goal, "usageIncomplete");
        const Json* budget = json::get(goal, "tokenBudget");
        // Refuses only when all three hold: the goal is paused, its usage is marked incomplete and
        // it has a budget above zero. A goal paused for another reason doesn't block the command
        // here.
        if (status == std::string_view("paused") && inc && inc->is_boolean() && inc->get<bool>() && budget &&
            json::as_i64(*budget).value_or(0) > 0)
          co_return std::string(command_texts::kGoalIncomplete);
      }
    }
  }
  if (cancelled) co_return ReviewCancelled{};
  co_return allowed;
}

// The sandbox answer for commands of this turn: the runtime's setting and the session's.
bool sandbox_answer(const CommandServices& svc) {
  bool answer = false;
  // The sandbox applies only if the session asked for it and the setting is on; a setting that was
  // never made counts as off.
  svc.runtime.with_command_sandbox(
      [&](std::optional<bool> setting) { answer = svc.sandbox_requested && setting.value_or(false); });
  return answer;
}

command_sandbox::Settings sandbox_settings(const ToolCallScope& scope, const CommandServices& svc) {
  command_sandbox::Settings s;
  const auto& tools = *scope.context.tools;
  // An empty string stands for "no workspace" and is turned back into an empty optional for the
  // read-only paths below.
  s.workspace = tools.has_workspace() ? tools.workspace_path() : "";
  if (tools.external_access) s.protected_paths = *tools.external_access;
  // What the file tools always ask about stays unwritable for a command too.
  s.read_only_paths =
      agent_tools::sensitive_write_locations(s.workspace.empty() ? std::nullopt : std::optional<fs::path>(s.workspace));
  // Grants are read when the settings are built, just before the start, so those given during the
  // confirmation are included.
  if (svc.approval) s.write_grants = svc.approval->write_grants();
  s.network = svc.network;
  return s;
}

// The reason shown with a command's approval: the model's, the reviewer's risk, or both.
// The approval's reason: the model's words, the risk the server found (one of its texts), or
// both; with the key and values of the server's part for the page.
std::pair<Json, std::optional<common::Shown>> approval_reason(const std::optional<std::string>& given,
                                                              const std::optional<std::string>& risk) {
  // With both reasons the text and its key are built from one Shown, so they can't drift apart.
  if (given && risk) {
    common::Shown both(command_texts::kReasonWithRisk);
    both.with(*given).with(common::Shown(*risk));
    return {both.text(), both};
  }
  // The model's own words have no key, so the page gets the plain text alone. With neither reason
  // the text is a JSON null.
  if (given) return {*given, std::nullopt};
  if (risk) return {*risk, common::Shown(*risk)};
  return {Json(), std::nullopt};
}

// What a command printed, with the MCP servers' credentials masked, then the server's notes
// after it: the text for the model, with its key for the page.
AdapterResult printed(Ending ending, std::string output, const std::vector<common::Shown>& notes,
                      const ToolCallScope& scope) {
  // A command may print what a mounted MCP server was configured with.
  if (scope.context.mcp) output = scope.context.mcp->redact_command_output(std::move(output));
  // Without notes the output is the whole text and needs no key for the page.
  if (notes.empty()) return AdapterResult{ending, std::move(output)};
  return AdapterResult::said(ending, common::Shown::followed(output, notes));
}

// What a resident shell's run gives the model; nothing when the run was cancelled.
std::optional<AdapterResult> shell_result(shell_sessions::RunOutcome outcome, const ToolCallScope& scope) {
  // Translates each ending of a shell run. Finished and timed-out runs set `complete`, a failed
  // one leaves it at its default, and whatever remains is a cancellation, for which the caller
  // builds the result.
  AdapterResult result;
  if (auto* f = std::get_if<shell_sessions::Finished>(&outcome)) {
    result = printed(Ending::Success, std::move(f->output), f->notes, scope);
    result.complete = f->complete;
  } else if (auto* t = std::get_if<shell_sessions::TimedOut>(&outcome)) {
    result = AdapterResult::said(Ending::Failure, t->shown);
    result.complete = true;
  } else if (auto* e = std::get_if<shell_sessions::Failed>(&outcome)) {
    result = AdapterResult::said(Ending::Failure, e->shown);
  } else {
    return std::nullopt;
  }
  return result;
}

// What starting a command came to: its process (or the lease of the shell it runs in, kept
// by the caller) with the sandbox it runs in, or why it did not start.
struct Start {
  // At most one of `child`, `refusal` and `cancelled` is set. All three stay empty when the
  // command is to run in a leased shell.
  std::optional<process::Child> child;
  std::optional<std::string> refusal;
  bool cancelled = false;
  // Declared last, so that it is destroyed first, before the process record.
  std::optional<command_sandbox::Sandbox> sandbox;
};

// Starts the command under the sandbox setting and then the policy, each held until the
// process exists: a setting or policy changed since the command was approved refuses it.
void start_command(ToolCallScope& scope, CommandServices& svc, command_tool::Input& command,
                   const std::filesystem::path& directory, bool sandboxed, bool ask_user, Policy policy,
                   bool fresh_shell, const auto& ex, std::optional<shell_sessions::Lease>& lease, Start& started) {
  // Leaves its answer in `started` and, for a new shell, in `lease`. Nothing is awaited in here:
  // both callbacks run to their end within this call, so the setting and the policy they were
  // given are those the process starts under.
  auto& approval = *svc.approval;
  auto* input = &command;
  auto& sandbox = started.sandbox;
  auto& child = started.child;
  auto& refusal = started.refusal;
  auto& cancelled = started.cancelled;
  const std::string& session_id = scope.context.session_id;
  svc.runtime.with_command_sandbox([&](std::optional<bool> setting) {
    bool now = svc.sandbox_requested && setting.value_or(false);
    // Compares with what the user or reviewer was told. If the command was approved as sandboxed
    // and the setting was then switched off, it is refused. A reused shell is measured the same
    // way, by the sandbox it was opened with.
    if (now != sandboxed) {
      refusal = command_texts::kSandboxChanged;
      return;
    }
    // A reused shell already has its sandbox or runs without one, so only a new process or a new
    // shell needs one built.
    if (sandboxed && !lease) {
      auto built = command_sandbox::Sandbox::create(sandbox_settings(scope, svc));
      if (!built) {
        refusal = built.error().message;
        return;
      }
      sandbox.emplace(std::move(*built));
    }
    approval.approvals().with_policy(svc.turn_policy, [&](Policy now_policy) {
      // Checked inside the policy callback, right before the start, so that a turn stopped during
      // the review or confirmation doesn't start a process.
      if (approval.stopped() || scope.stop.is_cancelled()) {
        cancelled = true;
        return;
      }
      // Never refuses in any case. Otherwise a changed policy matters only if the user wasn't
      // asked: a command reviewed under Auto is refused once the policy is Always, while one the
      // user confirmed under OnWrite still starts.
      if (now_policy == Policy::Never || (!ask_user && now_policy != policy)) {
        refusal = command_texts::kPolicyChanged;
        return;
      }
      // Only opens the shell and takes its lease; the command is sent to it later by
      // run_command_adapter.
      if (fresh_shell) {
        auto opened =
            svc.runtime.shells->open(session_id, directory, sandbox ? &*sandbox : nullptr, ex, svc.runtime.executor);
        if (!opened)
          refusal = opened.error().message;
        else
          lease.emplace(std::move(*opened));
        return;
      }
      // A reused shell is already running, so passing the checks above is all that was needed.
      if (lease) return;
      // This local hides the Start parameter of the same name; the outcome reaches it through the
      // references taken at the top.
      auto started = input->spawn(ex, directory, sandbox ? &*sandbox : nullptr);
      if (!started)
        refusal = started.error().message;
      else
        child.emplace(std::move(*started));
    });
  });
}

}  // namespace

std::shared_ptr<Approvals> page_approvals(std::shared_ptr<approval::TurnApproval> approval, Policy turn_policy,
                                          std::function<void(const Json&)> sink) {
  return std::make_shared<PageApprovals>(std::move(approval), turn_policy, std::move(sink));
}

// Goes from cheap checks to the costly ones: services, policy and arguments, then shell and
// directory, then review or confirmation, and only then the start. What was decided early is
// checked again at the end, since the review and the user's answer can take long and the policy,
// the directory or the sandbox setting may change meanwhile.
async::Task<AdapterResult> run_command_adapter(ToolCallScope& scope) {
  auto& context = scope.context;
  auto svc_ptr = context.commands;
  if (!svc_ptr || !context.tools || !context.tools->external_access)
    co_return AdapterResult::failure(command_texts::kNoDesktop);
  CommandServices& svc = *svc_ptr;
  auto& approval = *svc.approval;
  Policy policy = approval.with_policy(svc.turn_policy, [](Policy p) { return p; });
  if (policy == Policy::Never) co_return AdapterResult::failure(command_texts::kNever);
  auto input = command_tool::Input::parse(scope.call.arguments);
  if (!input) co_return AdapterResult::failure(input.error().message);

  // Shell choice.
  auto s = input->shell_session();
  // Set here for a reused shell, or by start_command for a new one; while it is empty the command
  // gets a process of its own.
  std::optional<shell_sessions::Lease> lease;
  std::optional<std::string> cwd_argument = input->cwd;
  bool fresh_shell = s && *s == "new";
  if (s && !fresh_shell) {
    // A running shell has its own directory, so naming one is refused; a blank value passes as if
    // it were not given.
    if (input->cwd && !ptext::trim(*input->cwd).empty()) co_return AdapterResult::failure(command_texts::kReuseWithCwd);
    auto got = svc.runtime.shells->get(context.session_id, *s);
    if (!got) co_return AdapterResult::failure(got.error().message);
    lease.emplace(std::move(*got));
    std::string dir = lease->shell().cwd().string();
    if (!ptext::valid_utf8(dir)) co_return AdapterResult::failure(command_texts::kNotUtf8);
    // From here on the shell's current directory is treated like an argument, so it goes through
    // the same directory check as any other command's. It has to be valid UTF-8 because it is
    // passed on as text.
    cwd_argument = dir;
  }
  auto directory = context.tools->command_directory(cwd_argument);
  if (!directory) co_return AdapterResult::failure(directory.error().message);
  // A command with a risk found here skips the AI review and goes to the user, even under Auto.
  auto risk = command_review::manual_reason(input->command);

  AdapterResult record;  // carries the reviewer's usage whatever the ending
  // Puts the reviewer's usage into the final result. Every exit after the review has to pass
  // through it or those tokens go uncounted; it moves `nested` out, so it serves for one result
  // only.
  auto finish = [&record](AdapterResult r) {
    r.nested = std::move(record.nested);
    r.input = record.input;
    r.output = record.output;
    r.total = record.total;
    return r;
  };
  bool ask_user;
  // Auto without a known risk is the only case that gets a review. Bypass runs without a question,
  // and OnWrite, Always and risky commands under Auto ask the user.
  if (policy == Policy::Auto && !risk) {
    auto review = co_await review_command(scope, svc, *input, *directory, record);
    if (std::holds_alternative<ReviewCancelled>(review))
      co_return finish(AdapterResult::canceled(command_texts::kCancelled));
    if (auto* message = std::get_if<std::string>(&review)) co_return finish(AdapterResult::failure(*message));
    bool allowed = std::get<bool>(review);
    // The policy is read again because it may have changed during the review. An approval by the
    // reviewer counts only while the policy is still Auto; otherwise the user decides.
    ask_user = !allowed || approval.with_policy(svc.turn_policy, [](Policy p) { return p; }) != Policy::Auto;
  } else {
    ask_user = policy != Policy::Bypass;
  }
  // Fixed before the question so that the user sees it; start_command refuses if it no longer
  // holds.
  bool sandboxed = lease ? lease->shell().sandboxed() : sandbox_answer(svc);

  if (ask_user) {
    auto [reason, reason_shown] = approval_reason(input->reason, risk);
    auto d = co_await approval.confirm_command(input->command, ptext::lossy_utf8(directory->string()), reason,
                                               std::move(reason_shown), sandboxed, scope.stop, context.sink);
    // An empty answer means the turn was stopped while the question was open, which differs from
    // the user's Deny below.
    if (!d) co_return finish(AdapterResult::canceled(command_texts::kCancelled));
    if (*d == approval::Decision::Deny) co_return finish(AdapterResult::declined(command_texts::kDeclined));
  }
  // Resolved a second time from the same argument: the command may only run in the directory that
  // was reviewed or shown to the user.
  auto again = context.tools->command_directory(cwd_argument);
  if (!again) co_return finish(AdapterResult::failure(again.error().message));
  if (*again != *directory) co_return finish(AdapterResult::failure(command_texts::kDirectoryChanged));
  // Created before the start, so that a failure here can't leave a process running with nobody to
  // collect its output.
  auto redactor = command_tool::Redactor::create(svc.model_key);
  if (!redactor) co_return finish(AdapterResult::failure(redactor.error().message));

  // The start: the sandbox setting, then the policy, held until the process exists.
  auto ex = co_await boost::asio::this_coro::executor;
  // Lives in this coroutine until it returns, which keeps a sandbox in place while the process
  // runs and its output is collected.
  Start started;
  start_command(scope, svc, *input, *directory, sandboxed, ask_user, policy, fresh_shell, ex, lease, started);
  auto& child = started.child;
  if (started.cancelled) co_return finish(AdapterResult::canceled(command_texts::kCancelled));
  if (started.refusal) co_return finish(AdapterResult::failure(*started.refusal));

  AdapterResult result;
  if (lease) {
    // Moved into this block so that the lease ends with it, before the result is returned.
    shell_sessions::Lease held = std::move(*lease);
    lease.reset();
    auto outcome = co_await held.run(input->command, input->timeout(), scope.stop, *redactor);
    auto shell = shell_result(std::move(outcome), scope);
    if (!shell) co_return finish(AdapterResult::canceled(command_texts::kCancelled));
    result = std::move(*shell);
  } else {
    // Without a lease, and with neither a cancellation nor a refusal, start_command has set
    // `child`, so it can be taken without a check.
    auto collected = co_await input->collect(std::move(*child), scope.stop, *redactor);
    if (std::holds_alternative<command_tool::Cancelled>(collected))
      co_return finish(AdapterResult::canceled(command_texts::kCancelled));
    if (auto* message = std::get_if<std::string>(&collected)) co_return finish(AdapterResult::failure(*message));
    auto& out = std::get<command_tool::CommandOutput>(collected);
    // A timeout counts as a failure but keeps the output printed up to then, together with the
    // notes.
    result = printed(out.timed_out ? Ending::Failure : Ending::Success, std::move(out.output), out.notes, scope);
    result.complete = out.complete;
  }
  co_return finish(std::move(result));
}

async::Task<AdapterResult> ask_user_adapter(ToolCallScope& scope) {
  auto svc = scope.context.commands;
  // The registry stays null when the turn takes no user input. It is passed on like that, along
  // with the policy and the stopped flag, and question::ask_user settles the outcome.
  const question::Registry* registry = svc && svc->user_input ? svc->runtime.questions.get() : nullptr;
  // Without an approval object the strictest policy, Never, is assumed.
  Policy policy =
      svc && svc->approval ? svc->approval->with_policy(svc->turn_policy, [](Policy p) { return p; }) : Policy::Never;
  bool stopped = svc && svc->approval && svc->approval->stopped();
  auto outcome = co_await question::ask_user(registry, policy, stopped, scope.context.session_id, scope.context.turn_id,
                                             scope.call.arguments, scope.stop, scope.context.sink);
  if (auto* ok = std::get_if<question::Success>(&outcome)) co_return AdapterResult::said(Ending::Success, ok->shown);
  if (auto* no = std::get_if<question::Failure>(&outcome)) co_return AdapterResult::failure(std::move(no->message));
  // Neither success nor failure leaves only an interrupted question.
  co_return AdapterResult::canceled(command_texts::kQuestionInterrupted);
}

async::Task<AdapterResult> read_tool_output_adapter(ToolCallScope& scope) {
  // Copies what it needs, as the read runs on a pool thread and not in this coroutine.
  auto job = [home = scope.context.home, session = scope.context.session_id, args = scope.call.arguments]() {
    return tool_output::read(home, session, args);
  };
  auto page = co_await on_pool(scope.context.executor, std::move(job));
  if (!page) co_return AdapterResult::failure(page.error().message);
  co_return AdapterResult::success(std::move(*page));
}

}  // namespace tovira_app_server::turn

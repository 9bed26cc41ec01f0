// The dispatcher's mail adapter: a mail tool call of a conversation with a mail account
// reads its arguments, fetches the account anew and runs the tool's operation on the
// blocking pool, bounded to 45 seconds and raced against the turn's interruption.
#include <exception>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/approval/writes.hpp"
#include "agent_server/mail/message.hpp"
#include "agent_server/mail/smtp.hpp"
#include "platform/text/text.hpp"
#include "agent_server/mail/texts.hpp"
#include "agent_server/mail/tools.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_call.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "agent_server/turn/write_gate.hpp"
#include "platform/async/select.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
using tovira::platform::Result;

namespace {

using Answer = Result<std::string>;
constexpr std::chrono::seconds kMailCallLimit{45};

// The account of one call, as stored and as resolved (unset servers discovered, then
// normalised); the stored one is read again after resolving, so settings changed meanwhile
// end the call instead of mixing two accounts.
Result<std::pair<mail::Account, mail::Account>> call_account(const mail::Mailbox& mailbox) {
  auto stored = mailbox.account();
  if (!stored) return std::unexpected(stored.error().message);
  auto resolved = mailbox.resolve(*stored);
  if (!resolved) return std::unexpected(resolved.error().message);
  auto again = mailbox.account();
  if (!again) return std::unexpected(again.error().message);
  if (!(*again == *stored)) return std::unexpected(std::string(mail::texts::kAccountChanged));
  return std::make_pair(std::move(*stored), std::move(*resolved));
}

// The mail work of one call on the blocking pool ends with its turn: every wait on the
// server also looks at the turn's interruption.
mail::StopCheck until(const async::CancellationToken& stop) {
  return mail::StopCheck([stop] { return stop.is_cancelled(); });
}

Answer run(const mail::Mailbox& mailbox, const std::string& name, const mail::message::Query& query,
           const std::shared_ptr<const mail::TlsConfig>& tls, const async::CancellationToken& stop) {
  auto interruptible = until(stop);
  auto accounts = call_account(mailbox);
  if (!accounts) return std::unexpected(accounts.error());
  const mail::Account* account = &accounts->second;
  mail::Deadline deadline = mail::Clock::now() + kMailCallLimit;
  Answer answer = std::unexpected(std::string(mail::texts::kNoMailbox));
  if (name == "email_list") {
    auto session = tls ? mail::connect_imap(*account, *tls, deadline) : mail::imap(*account, deadline);
    if (!session) return std::unexpected(session.error().message);
    auto listed = mail::message::list_on(*session, query, deadline);
    answer = listed ? Answer(std::move(*listed)) : std::unexpected(listed.error().message);
  } else if (name == "email_read") {
    auto read = mail::message::read(*account, query, tls, deadline);
    answer = read ? Answer(std::move(*read)) : std::unexpected(read.error().message);
  }
  // Whatever step the server stalled in, a call that ran out of time says so.
  if (!answer && mail::Clock::now() >= deadline) return std::unexpected(std::string(mail::texts::kServerTimedOut));
  return answer;
}

using Downloaded = Result<std::pair<std::string, std::string>>;

// Saves attachment `index` of a message as a new workspace file, asking the user first
// unless the policy lets the turn write on its own.
async::Task<AdapterResult> save_attachment(ToolCallScope& scope, mail::message::Query query) {
  const ToolContext& ctx = scope.context;
  using approval::Policy;
  // An unattended turn writes nothing: refused before the message is even downloaded.
  if (ctx.approvals->with_policy() == Policy::Never)
    co_return AdapterResult::failure(std::string(mail::texts::kUnattended));
  if (!ctx.tools || !ctx.tools->workspace) co_return AdapterResult::failure(std::string(mail::texts::kNoWorkspace));
  std::function<Downloaded()> fetch = [mailbox = *ctx.mailbox, query, tls = ctx.mail_tls,
                                       stop = scope.stop]() -> Downloaded {
    auto interruptible = until(stop);
    auto accounts = call_account(mailbox);
    if (!accounts) return std::unexpected(accounts.error());
    mail::Deadline deadline = mail::Clock::now() + kMailCallLimit;
    auto got = mail::message::download(accounts->second, query, tls, deadline);
    if (!got && mail::Clock::now() >= deadline) return std::unexpected(std::string(mail::texts::kServerTimedOut));
    if (!got) return std::unexpected(got.error().message);
    return std::move(*got);
  };
  auto raced = co_await async::select(scope.stop, guarded_peer_wait(ctx.executor, std::move(fetch)));
  if (!raced.is_done()) co_return AdapterResult::canceled(texts::kInterrupted);
  std::optional<Downloaded> got = std::move(raced).value();
  if (!got) co_return AdapterResult::failure(texts::kToolFailed);
  if (!*got) co_return AdapterResult::failure(got->error().message);
  auto [name, bytes] = std::move(**got);
  std::string target = tovira::platform::text::trim(query.path).empty()
                           ? tovira::platform::text::fill(mail::texts::kAttachmentFolder, name)
                           : query.path;
  // A mail's content is the sender's: saved where it would run code later (a repository's
  // internals, start-up files) it is asked like any other write there.
  using approval::WriteKind;
  WriteGate gate = WriteGate::in(ctx.approvals, WriteKind::MailAttachment, ctx.tools->workspace, target, bytes);
  approval::WriteNeed need = gate.need();
  if (need == approval::WriteNeed::Refuse)
    co_return AdapterResult::failure(std::string(mail::texts::kSavePolicyChanged));
  if (need == approval::WriteNeed::Ask) {
    Json request = Json::object();
    request["kind"] = "write";
    request["title"] = mail::texts::kSaveTitle;
    request["detail"] = gate.detail(target);
    request["cwd"] = ctx.tools->workspace_path();
    Decision d = co_await ctx.approvals->confirm_write(std::move(request), scope.stop);
    if (d == Decision::Declined) co_return AdapterResult::declined(texts::kDeclined);
    if (d == Decision::Canceled) co_return AdapterResult::canceled(texts::kInterrupted);
    gate.approved();
  }
  std::function<Answer()> write = [tools = ctx.tools, target, bytes = std::move(bytes),
                                   gate = std::move(gate)]() -> Answer {
    return gate.commit<std::string>(mail::texts::kSavePolicyChanged, [&](ClearedWrite& cleared) -> Answer {
      auto saved = cleared.save_output(bytes);
      if (!saved) return std::unexpected(mail::message::save_failure(*tools->workspace, target, saved.error().message));
      return tovira::platform::text::fill(mail::texts::kSaved, *saved);
    });
  };
  std::optional<Answer> done = co_await guarded_on_pool(ctx.executor, std::move(write));
  if (!done) co_return AdapterResult::failure(texts::kToolFailed);
  if (!*done) co_return AdapterResult::failure(done->error().message);
  AdapterResult result = AdapterResult::success(std::move(**done));
  result.artifacts.push_back(target);
  co_return result;
}

// (stored account, resolved account) and the composed message.
using Composed = Result<std::pair<std::pair<mail::Account, mail::Account>, mail::message::Prepared>>;

std::shared_ptr<const mail::TlsConfig> trust(const std::shared_ptr<const mail::TlsConfig>& configured) {
  if (configured) return configured;
  auto process = mail::TlsConfig::process();
  return process ? *process : nullptr;
}

// The send step: the SMTP hand-over and then the copy in the Sent folder, each within its
// own limit. A send that failed before the message went out says it was not sent; one that
// failed after may have delivered it, and the user is told to check before trying again.
Answer deliver(const mail::Account& account, const mail::message::Outgoing& message,
               const std::shared_ptr<const mail::TlsConfig>& tls) {
  if (!tls) return std::unexpected(std::string(mail::texts::kSmtpTlsConfig));
  auto transport = mail::smtp(account, tls);
  if (!transport) return std::unexpected(transport.error().message);
  transport->time_limit = kMailCallLimit;
  auto sent = transport->deliver(message.from, message.recipients, message.raw);
  if (!sent) return std::unexpected(std::string(mail::send_fault_text(sent.error())));
  auto filed = mail::save_sent(account, *tls, message.raw, mail::Clock::now() + kMailCallLimit);
  if (!filed) return std::string(mail::texts::kSentNotFiled);
  if (!*filed) return std::string(mail::texts::kSent);
  return tovira::platform::text::fill(mail::texts::kSentAndFiled, **filed);
}

// "email_send" and "email_reply": composed and checked on the blocking pool, always shown
// to the user for confirmation whatever the policy, and sent only when neither the policy
// nor the account changed while the user decided.
async::Task<AdapterResult> send_mail(ToolCallScope& scope, mail::message::Query query, bool reply) {
  const ToolContext& ctx = scope.context;
  using approval::Policy;
  if (ctx.approvals->with_policy() == Policy::Never)
    co_return AdapterResult::failure(std::string(mail::texts::kUnattended));
  std::shared_ptr<agent_tools::Workspace> workspace = ctx.tools ? ctx.tools->workspace : nullptr;
  std::function<Composed()> compose = [mailbox = *ctx.mailbox, query, reply, workspace, tls = ctx.mail_tls,
                                       stop = scope.stop]() -> Composed {
    auto interruptible = until(stop);
    auto accounts = call_account(mailbox);
    if (!accounts) return std::unexpected(accounts.error());
    mail::Deadline deadline = mail::Clock::now() + kMailCallLimit;
    auto prepared = mail::message::prepare(query, accounts->second, workspace.get(), reply, tls, deadline);
    if (!prepared && mail::Clock::now() >= deadline) return std::unexpected(std::string(mail::texts::kServerTimedOut));
    if (!prepared) return std::unexpected(prepared.error().message);
    return std::make_pair(std::move(*accounts), std::move(*prepared));
  };
  auto raced = co_await async::select(scope.stop, guarded_peer_wait(ctx.executor, std::move(compose)));
  if (!raced.is_done()) co_return AdapterResult::canceled(std::string(mail::texts::kMailInterrupted));
  std::optional<Composed> composed = std::move(raced).value();
  if (!composed) co_return AdapterResult::failure(texts::kToolFailed);
  if (!*composed) co_return AdapterResult::failure(composed->error().message);
  auto [accounts, prepared] = std::move(**composed);

  Decision d = co_await ctx.approvals->confirm_tool(
      std::string(reply ? mail::texts::kReplyTitle : mail::texts::kSendTitle), prepared.summary, scope.stop);
  if (d == Decision::Declined) co_return AdapterResult::declined(texts::kDeclined);
  if (d == Decision::Canceled) co_return AdapterResult::canceled(std::string(mail::texts::kMailInterrupted));

  std::function<Answer()> send = [mailbox = *ctx.mailbox, approvals = ctx.approvals, accounts = std::move(accounts),
                                  message = std::move(prepared.message), tls = ctx.mail_tls,
                                  stop = scope.stop]() -> Answer {
    auto interruptible = until(stop);
    // What the user approved is sent with the account it was composed for, or not at all.
    auto now = mailbox.account();
    if (approvals->with_policy() == Policy::Never || !now || !(*now == accounts.first))
      return std::unexpected(std::string(mail::texts::kSendSettingsChanged));
    return deliver(accounts.second, message, trust(tls));
  };
  auto sending = co_await async::select(scope.stop, guarded_peer_wait(ctx.executor, std::move(send)));
  if (!sending.is_done()) co_return AdapterResult::canceled(std::string(mail::texts::kMailInterrupted));
  std::optional<Answer> done = std::move(sending).value();
  if (!done) co_return AdapterResult::failure(texts::kToolFailed);
  if (!*done) co_return AdapterResult::failure(done->error().message);
  co_return AdapterResult::success(std::move(**done));
}

}  // namespace

bool mail_tool_served(std::string_view name) {
  return name == "email_list" || name == "email_read" || name == "email_attachment" || name == "email_send" ||
         name == "email_reply";
}

bool claims_mail_tool(const ToolCallScope& scope) { return mail::is_tool(scope.call.name); }

async::Task<AdapterResult> mail_adapter(ToolCallScope& scope) {
  if (!scope.context.mailbox || !mail_tool_served(scope.call.name))
    co_return AdapterResult::failure(std::string(mail::texts::kNoMailbox));
  auto query = mail::message::Query::parse(scope.call.arguments);
  if (!query) co_return AdapterResult::failure(query.error().message);
  if (scope.call.name == "email_attachment") co_return co_await save_attachment(scope, std::move(*query));
  if (scope.call.name == "email_send" || scope.call.name == "email_reply")
    co_return co_await send_mail(scope, std::move(*query), scope.call.name == "email_reply");
  std::function<Answer()> job = [mailbox = *scope.context.mailbox, name = scope.call.name, query = std::move(*query),
                                 tls = scope.context.mail_tls,
                                 stop = scope.stop]() -> Answer { return run(mailbox, name, query, tls, stop); };
  auto answering = raced_text_answer(scope, guarded_peer_wait(scope.context.executor, std::move(job)), false);
  co_return co_await std::move(answering);
}

}  // namespace tovira_app_server::turn

// "provider/copilot/connect": a GitHub Copilot subscription connected as a model provider
// through the Copilot command-line agent. One sign-in at a time per runtime, held in its
// slot; only the attempt that filled the slot moves it on, and emptying it drops the device
// flow with its agent and ends every wait of that attempt.
#include <cctype>
#include <condition_variable>
#include <thread>

#include "agent_server/chat_model/copilot.hpp"
#include "agent_server/chat_model/copilot_cli.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/providers/routes.hpp"
#include "agent_server/providers/texts.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/runtime/texts.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::runtime {

namespace copilot = chat_model::copilot;
namespace json = tovira::platform::json;
using tovira::platform::Result;

// The sign-in in progress: its attempt, its cancellation and, once the device code is
// there and no "finish" holds it, the device flow.
struct CopilotEnrollment {
  std::string attempt;
  std::shared_ptr<copilot::Cancel> cancel;
  std::optional<copilot::DeviceFlow> flow;  // empty: pending
};

struct CopilotSlot {
  std::mutex lock;
  std::condition_variable emptied;
  std::optional<CopilotEnrollment> enrollment;
  std::string program = "copilot";
  std::chrono::milliseconds expiry{900'000};

  // Empties the slot if it still belongs to `attempt`; the flow is dropped outside the lock.
  void release(const std::string& attempt) {
    std::optional<CopilotEnrollment> gone;
    {
      std::lock_guard guard(lock);
      if (!enrollment || enrollment->attempt != attempt) return;
      enrollment->cancel->raised = true;
      gone = std::move(enrollment);
      enrollment.reset();
      emptied.notify_all();
    }
  }
};

std::shared_ptr<CopilotSlot> new_copilot_slot() { return std::make_shared<CopilotSlot>(); }

namespace {

bool hex_run(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The simple, hyphenated, braced and URN forms.
bool is_uuid(std::string_view s) {
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) return hex_run(s);
  if (s.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u})
    if (s[i] != '-') return false;
  return hex_run(s.substr(0, 8)) && hex_run(s.substr(9, 4)) && hex_run(s.substr(14, 4)) && hex_run(s.substr(19, 4)) &&
         hex_run(s.substr(24, 12));
}

std::string message_of(const copilot::CallError& error) {
  return error.cancelled ? std::string(texts::kCopilotCancelled) : error.message;
}

Result<Json> save(const std::optional<Path>& database, const Json& account, const std::vector<std::string>& models,
                  std::optional<std::int64_t> id) {
  Json provider = Json::object();
  provider["name"] = tovira::platform::text::fill(texts::kCopilotName, json::get_str(account, "login").value_or(""));
  provider["type"] = "github-copilot";
  provider["baseUrl"] = "https://" + std::string(providers::hosts::kCopilotApi);
  provider["apiProtocol"] = "chat-completions";
  provider["apiKey"] = json::dump(account);
  provider["models"] = Json::array();
  for (const auto& m : models) provider["models"].push_back(m);
  if (id) provider["id"] = *id;
  return providers::mutations::save_account_provider(database, provider, id.has_value());
}

Json with_provider(Json view) {
  Json out = Json::object();
  out["provider"] = std::move(view);
  return out;
}

}  // namespace

RuntimeBuilder RuntimeBuilder::with_copilot_cli(std::string program) && {
  // Model requests of Copilot providers start the same agent as the sign-in.
  copilot::set_program(program);
  std::lock_guard guard(rt_.shared_->copilot->lock);
  rt_.shared_->copilot->program = std::move(program);
  return std::move(*this);
}

void SignIn::set_copilot_expiry(std::chrono::milliseconds after) const {
  std::lock_guard guard(shared_->copilot->lock);
  shared_->copilot->expiry = after;
}

Result<Json> SignIn::connect_copilot_provider(const Json& params) const {
  if (!rt_.database()) return std::unexpected(std::string(providers::texts::kNoDatabase));
  std::shared_ptr<CopilotSlot> slot = shared_->copilot;
  std::string phase(json::get_str(params, "phase").value_or(""));
  std::optional<std::int64_t> provider_id;
  if (const Json* id = json::get(params, "providerId")) provider_id = json::as_i64(*id);
  std::string program;
  {
    std::lock_guard guard(slot->lock);
    program = slot->program;
  }

  if (phase == "refresh") {
    if (!provider_id) return std::unexpected(std::string(providers::texts::kBadId));
    auto account = providers::copilot_account(*rt_.database(), *provider_id);
    if (!account) return std::unexpected(account.error());
    auto connection = copilot::Connection::connect(program, nullptr);
    if (!connection) return std::unexpected(message_of(connection.error()));
    auto models = copilot::account_models(**connection, *account, std::chrono::seconds(30));
    if (!models) return std::unexpected(message_of(models.error()));
    auto saved = save(rt_.database(), *account, *models, provider_id);
    if (!saved) return std::unexpected(saved.error());
    return with_provider(std::move(*saved));
  }
  if (provider_id) return std::unexpected(std::string(texts::kCopilotBadOperation));
  auto attempt_text = json::get_str(params, "attempt");
  if (!attempt_text || !is_uuid(*attempt_text)) return std::unexpected(std::string(texts::kCopilotBadRequest));
  std::string attempt(*attempt_text);

  if (phase == "begin") {
    auto cancel = std::make_shared<copilot::Cancel>();
    {
      std::lock_guard guard(slot->lock);
      if (slot->enrollment) return std::unexpected(std::string(texts::kCopilotBusy));
      slot->enrollment = CopilotEnrollment{attempt, cancel, std::nullopt};
    }
    auto connection = copilot::Connection::connect(program, cancel);
    std::expected<copilot::Enrollment, copilot::CallError> enrolled = std::unexpected(copilot::CallError{});
    if (connection)
      enrolled = copilot::enroll(*connection, cancel);
    else
      enrolled = std::unexpected(connection.error());
    if (!enrolled) {
      slot->release(attempt);
      return std::unexpected(message_of(enrolled.error()));
    }
    if (enrolled->account) {
      slot->release(attempt);
      auto models = copilot::account_models(**connection, enrolled->account->reference(), std::chrono::seconds(30));
      if (!models) return std::unexpected(message_of(models.error()));
      auto saved = save(rt_.database(), enrolled->account->reference(), *models, std::nullopt);
      if (!saved) return std::unexpected(saved.error());
      return with_provider(std::move(*saved));
    }
    std::string code = enrolled->flow->user_code();
    std::chrono::milliseconds expiry;
    {
      std::lock_guard guard(slot->lock);
      if (!slot->enrollment || slot->enrollment->attempt != attempt)
        return std::unexpected(std::string(texts::kCopilotCancelled));
      slot->enrollment->flow = std::move(*enrolled->flow);
      expiry = slot->expiry;
    }
    // The device code lives 15 minutes; after that the attempt's slot is emptied.
    std::thread([slot, attempt, cancel, expiry] {
      std::unique_lock guard(slot->lock);
      slot->emptied.wait_for(guard, expiry, [&] { return cancel->raised.load(); });
      guard.unlock();
      slot->release(attempt);
    }).detach();
    Json out = Json::object();
    out["deviceCode"] = code;
    return out;
  }
  if (phase == "finish") {
    std::optional<copilot::DeviceFlow> flow;
    std::shared_ptr<copilot::Cancel> cancel;
    {
      std::lock_guard guard(slot->lock);
      if (!slot->enrollment || slot->enrollment->attempt != attempt)
        return std::unexpected(std::string(texts::kCopilotGone));
      if (!slot->enrollment->flow) return std::unexpected(std::string(texts::kCopilotNotReady));
      flow = std::move(slot->enrollment->flow);
      slot->enrollment->flow.reset();
      cancel = slot->enrollment->cancel;
    }
    const Json* plaintext = json::get(params, "allowPlaintext");
    bool allow = plaintext && plaintext->is_boolean() && plaintext->get<bool>();
    auto account = flow->finish(allow, cancel);
    slot->release(attempt);
    if (!account) return std::unexpected(message_of(account.error()));
    auto models = copilot::account_models(*flow->connection(), account->reference(), std::chrono::seconds(30));
    if (!models) return std::unexpected(message_of(models.error()));
    auto saved = save(rt_.database(), account->reference(), *models, std::nullopt);
    if (!saved) return std::unexpected(saved.error());
    return with_provider(std::move(*saved));
  }
  if (phase == "cancel") {
    slot->release(attempt);
    return Json(nullptr);
  }
  return std::unexpected(std::string(texts::kCopilotBadOperation));
}

}  // namespace tovira_app_server::runtime

// The settings a stored session configuration carries for its turns, read once where the
// configuration is loaded and handed on typed. The stored record keeps its own form: these
// are only the reader's view of it, with every default here.
#pragma once

#include <optional>

#include "agent_server/approval/policy.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::session {

struct SessionConfig {
  // The stored "approvalPolicy": absent, empty or not text is on-write; a name that is no
  // known policy is nullopt, which a turn refuses and a count reads as on-write.
  std::optional<approval::Policy> approval_policy = approval::Policy::OnWrite;
  // Each switch takes its default unless the stored value is a boolean.
  bool code_mode = false;         // "codeMode"
  bool enable_app_config = true;  // "enableAppConfig"
  bool disable_sandbox = false;   // "disableSandbox"
  bool sandbox_network = true;    // "sandboxNetwork"

  // Fails only when the stored configuration is not a map.
  static tovira::platform::Result<SessionConfig> from_json(const tovira::platform::json::Json& config);
};

}  // namespace tovira_app_server::session

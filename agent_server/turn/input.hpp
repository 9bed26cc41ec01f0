// One submitted user message ("turn/start" params, or a stored submission payload read back).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/history/thread.hpp"
#include "agent_server/turn_error/error.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::turn {

using Json = tovira::platform::json::Json;

struct AttachmentClaim {
  std::string id;
  std::string claim_token;
};

struct Input {
  std::string session_id;
  std::string text;
  std::optional<std::string> request_id;
  std::optional<std::string> time_zone;
  std::optional<int32_t> utc_offset_minutes;
  std::optional<std::vector<std::string>> images;
  std::optional<std::vector<std::string>> audio_paths;
  std::vector<history::thread::Reference> references;
  std::optional<std::vector<AttachmentClaim>> attachment_claims;
  std::optional<std::string> mode;
  bool idle_only = false;
  bool agent_followup = false;  // never read from JSON
  // A chat's message, set by the runtime, never read from JSON: the session's interrupted
  // work, and messages queued in the window that no live turn will start, stay listed for the
  // desktop but do not hold the chat's next message back.
  bool past_interrupted = false;

  static std::expected<Input, TurnError> parse(const Json& params);

  bool has_images() const { return images && !images->empty(); }
  bool has_audio() const { return audio_paths && !audio_paths->empty(); }
  bool has_claims() const { return attachment_claims && !attachment_claims->empty(); }
};

// The extension of a staged audio recording name ("{32 hex}.{ext}"), or nullopt.
std::optional<std::string> staged_extension(std::string_view name);

// The zone a turn works in: the device's IANA name, else its offset, else the local zone.
tovira::platform::time::Zone device_zone(const std::optional<std::string>& name, std::optional<int32_t> offset_minutes);

}  // namespace tovira_app_server::turn

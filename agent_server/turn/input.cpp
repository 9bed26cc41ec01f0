/*
 * Turns the JSON params of a submitted message into a checked `Input`, and works out the time zone
 * its turn uses. Parsing first checks shapes and types, then the rules that need several fields
 * together, and the first failure ends it with an invalid-request error. The two free functions at
 * the end keep no state. Parsing calls one of them to vet audio names, while the zone function
 * takes the same optional name and offset that parsing stores unchecked against each other.
 */
#include "agent_server/turn/input.hpp"

#include <cctype>

#include "agent_server/audio/audio.hpp"
#include "agent_server/turn/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::turn {
namespace {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

std::unexpected<TurnError> invalid() { return std::unexpected(TurnError::invalid(texts::kInvalidParams)); }

// Reads an optional member that may also be null; a value of the wrong type fails.
template <typename F>
bool read_opt(const Json& params, const char* key, F&& read) {
  const Json* v = json::get(params, key);
  // `read` is not called for an absent or null member, so the field keeps its default and parsing
  // goes on.
  if (!v || v->is_null()) return true;
  return read(*v);
}

bool read_strings(const Json& v, std::optional<std::vector<std::string>>& out) {
  if (!v.is_array()) return false;
  // Filled aside and moved out at the end, so a bad element leaves `out` unset. An empty array
  // still sets it, to an empty list, which `has_images` and `has_audio` count as nothing.
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return true;
}

}  // namespace

std::expected<Input, TurnError> Input::parse(const Json& params) {
  if (!params.is_object()) return invalid();
  Input in;
  const Json* sid = json::get(params, "sessionId");
  if (!sid || !sid->is_string()) return invalid();
  in.session_id = sid->get<std::string>();
  // May be absent, but there is no exemption for null here as in `read_opt`: a value that is not a
  // string fails.
  if (const Json* t = json::get(params, "text")) {
    if (!t->is_string()) return invalid();
    in.text = t->get<std::string>();
  }
  // The reads are chained with `&&`, so the first bad member stops the rest.
  bool ok = read_opt(params, "requestId",
                     [&](const Json& v) {
                       if (!v.is_string()) return false;
                       in.request_id = v.get<std::string>();
                       return true;
                     }) &&
            read_opt(params, "timeZone",
                     [&](const Json& v) {
                       if (!v.is_string()) return false;
                       in.time_zone = v.get<std::string>();
                       return true;
                     }) &&
            read_opt(params, "utcOffsetMinutes",
                     [&](const Json& v) {
                       auto i = json::as_i64(v);
                       // Checked before the cast, which would otherwise change a value outside 32
                       // bits. The narrower range a real offset must have is applied in
                       // `device_zone`.
                       if (!i || *i < INT32_MIN || *i > INT32_MAX) return false;
                       in.utc_offset_minutes = static_cast<int32_t>(*i);
                       return true;
                     }) &&
            read_opt(params, "images", [&](const Json& v) { return read_strings(v, in.images); }) &&
            read_opt(params, "audioPaths", [&](const Json& v) { return read_strings(v, in.audio_paths); }) &&
            read_opt(params, "attachmentClaims",
                     [&](const Json& v) {
                       if (!v.is_array()) return false;
                       std::vector<AttachmentClaim> claims;
                       for (const auto& c : v) {
                         auto id = json::get_str(c, "id");
                         auto token = json::get_str(c, "claimToken");
                         if (!id || !token) return false;
                         claims.push_back({std::string(*id), std::string(*token)});
                       }
                       in.attachment_claims = std::move(claims);
                       return true;
                     }) &&
            read_opt(params, "mode", [&](const Json& v) {
              if (!v.is_string()) return false;
              in.mode = v.get<std::string>();
              return true;
            });
  if (!ok) return invalid();
  if (const Json* idle = json::get(params, "idleOnly")) {
    if (!idle->is_boolean()) return invalid();
    in.idle_only = idle->get<bool>();
  }
  if (const Json* refs = json::get(params, "references"); refs && !refs->is_null()) {
    auto list = history::thread::read_references(*refs);
    if (!list) return invalid();
    in.references = std::move(*list);
  }

  // Trimming serves this test only; `in.text` keeps its spaces. Text of two blanks fails alone but
  // passes with one image.
  if (in.session_id.empty() || (text::trim(in.text).empty() && !in.has_images() && !in.has_audio()))
    return std::unexpected(TurnError::invalid(texts::kNeedContent));
  history::thread::normalize(in.session_id, in.references);
  if (in.audio_paths && in.audio_paths->size() > 2) return std::unexpected(TurnError::invalid(texts::kTooManyAudio));
  if (in.audio_paths)
    for (const auto& name : *in.audio_paths)
      if (!staged_extension(name)) return std::unexpected(TurnError::invalid(texts::kBadAudio));
  return in;
}

std::optional<std::string> staged_extension(std::string_view name) {
  // The qualifier matters: without it this function would call itself.
  auto ext = audio::staged_extension(name);
  if (!ext) return std::nullopt;
  return std::move(*ext);
}

tovira::platform::time::Zone device_zone(const std::optional<std::string>& name,
                                         std::optional<int32_t> offset_minutes) {
  namespace ptime = tovira::platform::time;
  // An unknown name is no error; it falls through to the offset, as do "Local" and names over 128
  // bytes.
  if (name && name->size() <= 128 && *name != "Local")
    if (auto zone = ptime::Zone::named(*name)) return *zone;
  // Minutes within 14 hours either way, turned into seconds: 330 gives 19800. An offset of 841 is
  // ignored and the local zone is used.
  if (offset_minutes && *offset_minutes >= -840 && *offset_minutes <= 840) {
    if (*offset_minutes == 0) return ptime::Zone::utc();
    return ptime::Zone::fixed(*offset_minutes * 60);
  }
  return ptime::Zone::local();
}

}  // namespace tovira_app_server::turn

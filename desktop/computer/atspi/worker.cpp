#include "desktop/computer/atspi/worker.hpp"

#include <algorithm>

#include "desktop/computer/atspi/elements.hpp"
#include "desktop/computer/atspi/texts.hpp"
#include "desktop/computer/atspi/tree.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::computer::accessibility {

using tovira::platform::fail;
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

bool valid_window_text(std::string_view t) {
  if (t.empty() || !text::valid_utf8(t) || text::utf16_length(t) > 4096) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
    if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) <= 0x9F) return false;
  }
  return true;
}

Result<Request> read_request(std::string_view input) {
  auto value = json::parse_strict(input);
  if (!value) return fail(texts::kBadRead);
  auto request = request_from(*value);
  if (!request) return fail(texts::kBadRead);
  if (const auto* read = std::get_if<ReadRequest>(&*request)) {
    const WindowQuery& q = read->query;
    if (!q.include_accessibility_tree || q.max_elements < 1 || q.max_elements > 250 || q.max_depth < 1 ||
        q.max_depth > 30 || q.timeout_ms < 100 || q.timeout_ms > 4000 || (q.query && text::char_count(*q.query) > 200))
      return fail(texts::kBadRead);
  } else if (const auto* type = std::get_if<TypeTextRequest>(&*request)) {
    if (!valid_window_text(type->text)) return fail(texts::kBadText);
  } else if (!binding_from(std::get<ApplyRequest>(*request).command.binding)) {
    // The binding travels unopened through the host; it is a record all the same.
    return fail(texts::kBadRead);
  }
  return request;
}

Result<Json> serve(uint32_t parent_pid, const Request& request, WindowSystem& windows) {
  if (const auto* read = std::get_if<ReadRequest>(&request))
    return to_json(TRY(read_tree(parent_pid, read->query, windows)));
  if (const auto* apply = std::get_if<ApplyRequest>(&request))
    return elements::execute(parent_pid, apply->command, windows);
  const auto& type = std::get<TypeTextRequest>(request);
  return elements::type_text(parent_pid, type.target.pid, type.target.window_id, type.text, windows);
}

Result<std::string> serve_input(uint32_t parent_pid, std::string_view input, WindowSystem& windows) {
  if (input.size() > kMaxRequestBytes) return fail(texts::kBadRead);
  Request request = TRY(read_request(input));
  Json payload = TRY(serve(parent_pid, request, windows));
  std::string out = json::dump(payload);
  if (out.empty()) return fail(texts::kCannotEncode);
  return out;
}

Request read_of(const WindowQuery& query) { return ReadRequest{query}; }
Request apply_of(Command command) { return ApplyRequest{std::move(command)}; }
Request type_text_of(const InputTarget& target, std::string t) { return TypeTextRequest{target, std::move(t)}; }

Result<Exchange> prepare(const Request& request) {
  Exchange out;
  out.input = json::dump(to_json(request));
  if (out.input.empty()) return fail(texts::kCannotPrepare);
  if (const auto* read = std::get_if<ReadRequest>(&request)) {
    uint64_t own = std::clamp<uint64_t>(read->query.timeout_ms, 100, 4000);
    out.limit = std::chrono::milliseconds(own + 2200);
  } else {
    out.limit = std::chrono::seconds(7);
  }
  return out;
}

Result<Snapshot> read_reply(std::string_view payload) {
  auto value = json::parse_strict(payload);
  if (!value) return fail(texts::kBadReply);
  auto snapshot = snapshot_from(*value);
  if (!snapshot) return fail(texts::kBadReply);
  return std::move(*snapshot);
}

Result<Json> action_reply(std::string_view payload) {
  auto value = json::parse_strict(payload);
  if (!value) return fail(texts::kBadReply);
  return std::move(*value);
}

}  // namespace tovira_desktop::computer::accessibility

/*
 * Folds finished child calls into one running record, then empties that record into an adapter
 * result. record_child takes the child's sampling record, trims its long texts and adds up usage
 * and token counts. `into` appends to whatever the result already holds and resets the evidence,
 * so a second call adds nothing twice.
 */
#include "agent_server/turn/code_evidence.hpp"

#include "platform/text/text.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;

namespace {

void cut_long_text(Json& record, const char* key) {
  Json* v = record.is_object() && record.contains(key) ? &record[key] : nullptr;
  // A missing key or a value that isn't a string leaves the record as it is.
  if (!v || !v->is_string()) return;
  const std::string& s = v->get_ref<const std::string&>();
  if (s.size() <= kChildRecordText) return;
  // The cut falls on a character boundary at or below 8192 bytes, and the ellipsis comes on top.
  // It is built apart because `s` still refers into `*v`.
  std::string cut = s.substr(0, tovira::platform::text::floor_char_boundary(s, kChildRecordText));
  cut += "…";
  *v = std::move(cut);
}

}  // namespace

std::pair<bool, std::string> CodeEvidence::record_child(ToolOutcome child) {
  const Json* sampling = json::get(child.message, "sampling");
  Json record = sampling ? *sampling : Json();
  if (child.retained) {
    auto name = json::get_str(record, "toolName");
    retained.emplace_back(name ? std::string(*name) : std::string("tool"), *child.retained);
  }
  cut_long_text(record, "toolArgs");
  cut_long_text(record, "toolResult");
  // The stored item keeps the child's content parts as outputContent; the record names them
  // `content` and carries them once.
  if (record.is_object() && record.contains("outputContent")) {
    // Moved out first, since the erase would destroy the parts.
    Json parts = std::move(record["outputContent"]);
    record.erase("outputContent");
    record["content"] = std::move(parts);
  }
  const Json* failed_flag = json::get(record, "toolFailed");
  // A missing or non-boolean flag counts as success.
  bool failed = failed_flag && failed_flag->is_boolean() ? failed_flag->get<bool>() : false;
  children.push_back(std::move(record));
  if (child.usage) usage.push_back(std::move(*child.usage));
  for (auto& e : child.nested) usage.push_back(std::move(e));
  input = saturating_add(input, child.input);
  output = saturating_add(output, child.output);
  total = saturating_add(total, child.total);
  for (auto& image : child.previews) {
    // Previews past the second are dropped; code_media_step fills the same list under the same
    // limit.
    if (images.size() >= kCallImages) break;
    images.push_back(std::move(image));
  }
  return {failed, std::move(child.text)};
}

// `retained` isn't handed over, yet the final reset clears it, so a caller that needs it reads it
// first.
void CodeEvidence::into(AdapterResult& result) {
  for (auto& c : children) result.code_children.push_back(std::move(c));
  for (auto& e : usage) result.nested.push_back(std::move(e));
  for (auto& i : images) result.previews.push_back(std::move(i));
  for (auto& a : artifacts) result.artifacts.push_back(std::move(a));
  for (auto& c : content) result.content.push_back(std::move(c));
  result.input = saturating_add(result.input, input);
  result.output = saturating_add(result.output, output);
  result.total = saturating_add(result.total, total);
  *this = CodeEvidence();
}

}  // namespace tovira_app_server::turn

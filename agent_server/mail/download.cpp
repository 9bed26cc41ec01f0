// One attachment of a message, for saving into the workspace: the message is fetched from
// a folder opened read-only and the name is reduced to one safe file name.
#include <climits>
#include <filesystem>

#include "agent_server/mail/message.hpp"
#include "agent_server/mail/texts.hpp"
#include "agent_server/workspace/texts.hpp"
#include "agent_server/workspace/workspace.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::mail::message {

using tovira::platform::fail;
namespace text = tovira::platform::text;

std::string safe_file_name(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  if (cut != name.npos) name = name.substr(cut + 1);
  std::u32string kept;
  for (char32_t c : text::decode(name)) {
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) continue;
    if (std::u32string_view(U"\"*:<>?|").find(c) != std::u32string_view::npos) continue;
    if (kept.size() == 100) break;
    kept.push_back(c);
  }
  if (kept.find_first_not_of(U" .") == std::u32string::npos) return "attachment";
  return text::encode(kept);
}

Result<std::pair<std::string, std::string>> download(const Account& account, const Query& query,
                                                     const std::shared_ptr<const TlsConfig>& tls, Deadline deadline) {
  if (query.index == 0) return fail(std::string(texts::kIndexMissing));
  std::string raw = TRY(load(account, query, false, tls, deadline));
  auto parsed = TRY(parse(raw));
  auto list = attachments(parsed);
  if (query.index > list.size()) return fail(std::string(texts::kAttachmentMissing));
  const Attachment& chosen = list[query.index - 1];
  std::string name = safe_file_name(chosen.name);
  if (chosen.size() > kAttachmentLimit) return fail(std::string(texts::kAttachmentTooLarge));
  return std::make_pair(std::move(name), chosen.content());
}

std::string save_failure(const agent_tools::Workspace& workspace, std::string_view target, std::string_view refusal) {
  namespace wt = agent_tools::texts;
  if (refusal != wt::kCannotWriteMedia && refusal != wt::kCannotSaveMedia && refusal != wt::kCannotCreateMediaTemp)
    return std::string(refusal);
  // The name is given to the written file last: one the file system cannot hold, or one
  // that is taken (whatever stands there is left as it was).
  if (refusal == wt::kCannotWriteMedia) {
    if (std::filesystem::path(std::string(target)).filename().string().size() > NAME_MAX)
      return text::fill(texts::kSaveNameTooLong, target);
    if (auto relative = workspace.relative(std::filesystem::path(std::string(target)))) {
      auto there = workspace.entry_metadata(*relative);
      if (there || there.error() == wt::kNotFileOrDir) return text::fill(texts::kSaveExists, target);
    }
  }
  return text::fill(texts::kSaveFailed, target);
}

}  // namespace tovira_app_server::mail::message

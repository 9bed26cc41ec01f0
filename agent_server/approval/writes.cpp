#include "agent_server/approval/writes.hpp"

namespace tovira_app_server::approval {

namespace {

WriteNeed plain_need(Policy policy, WriteKind kind, bool granted) {
  if (policy == Policy::Bypass) return WriteNeed::Run;
  switch (kind) {
    case WriteKind::Workspace: return policy == Policy::Always ? WriteNeed::Ask : WriteNeed::Run;
    case WriteKind::Outside:
      if (policy == Policy::Never) return WriteNeed::Refuse;
      return policy == Policy::OnWrite && granted ? WriteNeed::Run : WriteNeed::Ask;
    case WriteKind::Media:
    case WriteKind::GlobalMemory: return policy == Policy::Never ? WriteNeed::Refuse : WriteNeed::Ask;
    case WriteKind::MailAttachment:
      if (policy == Policy::Never) return WriteNeed::Refuse;
      return policy == Policy::Auto ? WriteNeed::Run : WriteNeed::Ask;
    case WriteKind::WorkspaceMemory:
      if (policy == Policy::Never) return WriteNeed::Refuse;
      return policy == Policy::Always ? WriteNeed::Ask : WriteNeed::Run;
  }
  return WriteNeed::Refuse;
}

}  // namespace

WriteNeed write_need(Policy policy, WriteKind kind, bool sensitive, bool granted) {
  if (policy == Policy::Bypass) return WriteNeed::Run;
  WriteNeed need = plain_need(policy, kind, granted && !sensitive);
  if (sensitive && need == WriteNeed::Run) return policy == Policy::Never ? WriteNeed::Refuse : WriteNeed::Ask;
  return need;
}

bool write_allowed(Policy now, WriteKind kind, bool sensitive, bool asked, bool granted) {
  WriteNeed need = write_need(now, kind, sensitive, granted);
  return need == WriteNeed::Run || (need == WriteNeed::Ask && asked);
}

}  // namespace tovira_app_server::approval

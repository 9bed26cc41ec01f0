// What the approval policy asks of a tool's file write before it runs, and whether a write
// asked (or not asked) earlier may still go on under the policy in force when it is done.
// Every tool that writes a file decides here, so the rules cannot drift apart between the
// file tools, the Office writers, saved mail attachments, generated media and memory.
#pragma once

#include "agent_server/approval/policy.hpp"

namespace tovira_app_server::approval {

// The tools' writes, by how the policies treat them.
enum class WriteKind {
  Workspace,        // the file tools inside the workspace
  Outside,          // the file tools outside the workspace
  Media,            // generated images and speech, media a Code Mode script returns
  MailAttachment,   // a mail's attachment saved into the workspace
  WorkspaceMemory,  // the workspace memory file
  GlobalMemory,     // the global memory file
};

enum class WriteNeed { Run, Ask, Refuse };

// `sensitive`: the target's content runs code later (a repository's internals, shell
// start-up files, autostart entries, user services). Such a write is asked under every
// policy but "bypass", and refused where nobody can be asked. `granted`: an earlier
// session-wide grant covers an outside target; it never covers a sensitive one.
WriteNeed write_need(Policy policy, WriteKind kind, bool sensitive, bool granted = false);

// Whether the write may be done now, under `now`: it needs nothing, or it needs a question
// and the user was asked and approved (`asked`).
bool write_allowed(Policy now, WriteKind kind, bool sensitive, bool asked, bool granted = false);

}  // namespace tovira_app_server::approval

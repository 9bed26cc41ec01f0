// The one way a model-driven tool writes a file: write_file, edit_file and the Office writers,
// a saved mail attachment, generated images and speech, media a Code Mode script returns,
// the workspace memory. A gate is made where the write is planned and says what the policy
// asks of it there; the write itself runs only through `commit`, which decides the place again
// at the moment of writing, under the policy's read lock, and hands the writers out only when
// the policy in force allows the write with what was asked. A target that became a place that
// runs code later after it was decided (a HEAD written beside a planned hook) is not covered
// by an approval given without knowing it, nor by none.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/approval/writes.hpp"
#include "agent_server/changes/changes.hpp"
#include "agent_server/common/shown.hpp"
#include "agent_server/memory/memory.hpp"
#include "agent_server/turn/tool_context.hpp"
#include "agent_server/workspace/places.hpp"
#include "agent_server/workspace/write.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::turn {

class WriteGate;

// The writers, handed out by a gate that let the write through; each writes the gate's own
// target.
class ClearedWrite {
 public:
  // A planned change of the write tools, recorded in the change history. An outside plan,
  // made only now, is decided again with its real content.
  tovira::platform::Result<common::Shown> change(const std::filesystem::path& home, const changes::WriteOrigin& origin,
                                                 const agent_tools::Workspace& workspace,
                                                 agent_tools::write::WritePlan plan, bool outside);
  // A new file at the gate's workspace path that never replaces one.
  tovira::platform::Result<std::string> save_output(std::string_view bytes);
  // A new file of generated media below the gate's workspace.
  tovira::platform::Result<std::string> save_media(std::string_view prefix, std::string_view extension,
                                                   std::string_view bytes);
  // One fact into the memory file.
  tovira::platform::Result<std::string> memory_fact(memory::Access& access, memory::Scope scope, std::string_view fact,
                                                    std::string_view date);
  // The policy the write goes on under.
  approval::Policy policy() const { return now_; }

 private:
  friend class WriteGate;
  ClearedWrite(const WriteGate& gate, approval::Policy now) : gate_(gate), now_(now) {}
  const WriteGate& gate_;
  approval::Policy now_;
};

class WriteGate {
 public:
  // Looks at the file system: made where file work runs.
  // A write to `target` (absolute) holding `content` where it is known.
  static WriteGate at(std::shared_ptr<Approvals> approvals, approval::WriteKind kind,
                      const std::filesystem::path& target, std::string_view content = {});
  // A write to `path` as a tool gives it inside `workspace`.
  static WriteGate in(std::shared_ptr<Approvals> approvals, approval::WriteKind kind,
                      std::shared_ptr<const agent_tools::Workspace> workspace, std::string_view path,
                      std::string_view content = {});
  // A write to the application's own file of `kind`, never a place that runs code later.
  static WriteGate own(std::shared_ptr<Approvals> approvals, approval::WriteKind kind);

  // What the policy in force asks of the write now; `granted`: a session-wide grant covers it.
  approval::WriteNeed need(bool granted = false) const;
  // The place that runs code later the target is in, as decided when the gate was made.
  const std::optional<agent_tools::LaterPlace>& later() const { return later_; }
  // The question's detail: the place where there is one, else `plain`.
  std::string detail(std::string plain) const;
  // The user was asked and approved.
  void approved() { asked_ = true; }

  // Whether the write could go on now, for a step that costs before it (a paid service call).
  bool may_write() const;

  // Runs `write` under the policy's read lock when the write may go on now: the place is
  // decided again, and the policy in force must allow it with what was asked. Otherwise the
  // answer is `refused` (the policy changed) or a text saying the target became such a place.
  // Does file work: run it where file work runs.
  template <typename T>
  tovira::platform::Result<T> commit(std::string_view refused,
                                     const std::function<tovira::platform::Result<T>(ClearedWrite&)>& write,
                                     const std::function<bool()>& granted = {}) const {
    tovira::platform::Result<T> out = std::unexpected(std::string(refused));
    approvals_->under_policy([&](approval::Policy now) {
      if (auto stop = decide_now(now, refused, granted ? granted() : false)) {
        out = std::unexpected(std::string(*stop));
        return;
      }
      ClearedWrite cleared(*this, now);
      out = write(cleared);
    });
    return out;
  }

 private:
  friend class ClearedWrite;
  WriteGate(std::shared_ptr<Approvals> approvals, approval::WriteKind kind)
      : approvals_(std::move(approvals)), kind_(kind) {}
  // None when the write may go on under `now`; else the text that says why not.
  std::optional<std::string_view> decide_now(approval::Policy now, std::string_view refused, bool granted) const;
  // Whether a place found only now is covered under `now`: bypass, or it was asked for one.
  bool covers(approval::Policy now, const std::optional<agent_tools::LaterPlace>& found) const;

  std::shared_ptr<Approvals> approvals_;
  approval::WriteKind kind_;
  std::shared_ptr<const agent_tools::Workspace> workspace_;
  std::string path_;  // inside the workspace, as the tool gave it
  std::optional<std::filesystem::path> target_;
  std::optional<agent_tools::LaterPlace> later_;
  bool asked_ = false;
};

}  // namespace tovira_app_server::turn

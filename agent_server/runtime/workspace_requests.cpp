// The page's requests over a session's workspace: the file browser, the attachment list,
// the change history and the memory documents.
#include "agent_server/agent_tools/files.hpp"
#include "agent_server/changes/changes.hpp"
#include "agent_server/changes/texts.hpp"
#include "agent_server/common/texts.hpp"
#include "agent_server/memory/requests.hpp"
#include "agent_server/runtime/internal/methods.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/params.hpp"

namespace tovira_app_server::runtime {

using tovira::platform::Result;

namespace {

using rpc::optional;
using rpc::required;
namespace files = agent_tools::files;

// A file request: the session (which must be named) and the path; a missing path is refused
// once the session's workspace is known to be usable.
struct FileParams {
  files::PageRequest request;
  static rpc::Answer<FileParams> read(rpc::Reader& r) {
    FileParams p;
    p.request.session_id = TRY(r.text("sessionId", common::texts::kSessionIdRequired));
    p.request.path = r.text("path");
    return p;
  }
};

struct BrowseParams {
  FileParams file;
  std::string_view query;
  static rpc::Answer<BrowseParams> read(rpc::Reader& r) {
    BrowseParams p{TRY(FileParams::read(r))};
    p.query = r.text_or_empty("query");
    return p;
  }
};

struct PreviewParams {
  FileParams file;
  std::optional<std::string> version;  // the version the page shows: unchanged, the answer is false
  static rpc::Answer<PreviewParams> read(rpc::Reader& r) {
    PreviewParams p{TRY(FileParams::read(r))};
    if (auto v = r.text("version")) p.version = std::string(*v);
    return p;
  }
};

struct OutputsParams {
  std::string_view session_id;
  const Json* paths = nullptr;
  static rpc::Answer<OutputsParams> read(rpc::Reader& r) {
    OutputsParams p;
    p.session_id = TRY(r.text("sessionId", common::texts::kSessionIdRequired));
    p.paths = r.member("paths", Shape::array_of(Shape::of(kString)), true);
    return p;
  }
};

struct MemoryReadParams {
  std::string_view session_id;
  static rpc::Answer<MemoryReadParams> read(rpc::Reader& r) { return MemoryReadParams{r.text_or_empty("sessionId")}; }
};

// The save itself is the memory module's record; only the session is the table's.
struct MemorySaveParams {
  std::string_view session_id;
  const Json* save = nullptr;
  static rpc::Answer<MemorySaveParams> read(rpc::Reader& r) {
    MemorySaveParams p;
    p.save = &r.whole(
        Shape::object({optional("sessionId", Shape::of(kString)), required("scope", Shape::of(kString)),
                       required("content", Shape::of(kString)), required("expectedContent", Shape::of(kString)),
                       required("expectedExists", Shape::of(kBoolean))}));
    p.session_id = r.text_or_empty("sessionId");
    return p;
  }
};

// A module's refusal text answered as invalid params.
rpc::Answer<Json> refused_as_invalid(Result<Json> out) {
  if (!out) return std::unexpected(rpc::Error::invalid_params(std::move(out.error().message)));
  return std::move(*out);
}

rpc::Answer<Json> turn_answer(std::expected<Json, turn::TurnError> out) {
  if (!out) return std::unexpected(rpc::error_of(out.error()));
  return std::move(*out);
}

rpc::Answer<Json> list_attachments(const Call& c, const AttachmentListParams& p) {
  if (auto ok = DesktopServices::require_attachment_session(c.rt.home(), p.session_id); !ok)
    return std::unexpected(rpc::Error::invalid_params(ok.error().message));
  return refused_as_invalid(c.rt.stores().attachments()->list(p.session_id, p.offset, 100));
}

rpc::Answer<Json> changes_undo(const Call& c, const ChangeUndoParams& p) {
  auto& shared = shared_state(c.rt);
  // No turn starts while an undo runs, and an undo never overlaps its session's turn.
  std::lock_guard start(shared.queue_lock);
  if (c.rt.turns().session_live(p.session_id))
    return std::unexpected(rpc::Error::invalid_params(changes::texts::kWaitForTurn));
  return turn_answer(
      changes::undo(c.rt.home(), c.rt.database(), c.rt.config().protected_paths(), p.session_id, p.change_id));
}

Shape memory_document() {
  return Shape::open_object({required("path", Shape::of(kString)), required("content", Shape::of(kString)),
                             required("exists", Shape::of(kBoolean | kNull)), required("error", Shape::of(kString))});
}

// The preview, false when the page's version is the file's, or null.
Shape preview_result() {
  Shape s = Shape::object({required("path", Shape::of(kString)), required("content", Shape::of(kString)),
                           required("version", Shape::of(kString))});
  s.kinds |= kBoolean | kNull;
  return s;
}

}  // namespace

void bind_workspace_methods(Rows& rows) {
  rows.bind<BrowseParams, Json>(
          "files/browse",
          [](const Call& c, const BrowseParams& p) {
            return refused_as_invalid(files::browse(c.rt.home(), c.rt.database(), p.file.request, p.query));
          })
      .answers(Shape::object({required("root", Shape::of(kString)), required("entries", Shape::of(kArray)),
                              required("truncated", Shape::of(kBoolean))}));
  rows.bind<PreviewParams, Json>(
          "files/preview",
          [](const Call& c, const PreviewParams& p) {
            return refused_as_invalid(files::preview(c.rt.home(), c.rt.database(), p.file.request, p.version));
          })
      .answers(preview_result());
  rows.bind<FileParams, Json>("files/media",
                              [](const Call& c, const FileParams& p) {
                                return refused_as_invalid(files::media(c.rt.home(), c.rt.database(), p.request));
                              })
      .answers(Shape::object({required("kind", Shape::of(kString)), required("dataUrl", Shape::of(kString))}));
  rows.bind<OutputsParams, Json>(
          "files/existingOutputs",
          [](const Call& c, const OutputsParams& p) {
            return refused_as_invalid(files::existing_outputs(c.rt.home(), c.rt.database(),
                                                              c.rt.config().protected_paths(), p.session_id, p.paths));
          })
      .answers(Shape::array_of(Shape::of(kString)));
  rows.bind<AttachmentListParams, Json>("files/listAttachments", list_attachments)
      .needs([](const Call& c) { return c.rt.stores().attachments().has_value(); })
      .answers(Shape::open_object({required("total", Shape::of(kInteger))}));
  rows.bind<SessionParams, Json>("changes/list",
                                 [](const Call& c, const SessionParams& p) {
                                   return turn_answer(changes::list(c.rt.home(), c.rt.database(),
                                                                    c.rt.config().protected_paths(), p.session_id));
                                 })
      .answers(Shape::array_of(Shape::of(kObject)));
  rows.bind<ChangeUndoParams, Json>("changes/undo", changes_undo).answers(Shape::any());
  rows.bind<MemoryReadParams, Json>(
          "memory/read",
          [](const Call& c, const MemoryReadParams& p) {
            return refused_as_invalid(memory::read_documents(c.rt.home(), c.rt.database(), p.session_id));
          })
      .answers(
          Shape::object({required("global", memory_document()), required("workspace", memory_document().or_null())}));
  rows.bind<MemorySaveParams, Json>(
          "memory/save",
          [](const Call& c, const MemorySaveParams& p) {
            return refused_as_invalid(memory::save_document(c.rt.home(), c.rt.database(), p.session_id, *p.save));
          })
      .answers(memory_document());
}

}  // namespace tovira_app_server::runtime

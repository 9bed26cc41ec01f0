// The choice of reader by file name, and the archive front: the reading itself, which lives
// in the document readers' part with the readers it calls.
#include <string>

#include "agent_server/attachments/archives.hpp"
#include "agent_server/attachments/document.hpp"
#include "agent_server/attachments/legacy.hpp"
#include "agent_server/attachments/office.hpp"
#include "agent_server/attachments/pdf.hpp"
#include "agent_server/attachments/sheet.hpp"
#include "agent_server/attachments/texts.hpp"

namespace tovira_app_server::attachments::document {

using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

}  // namespace

Result<Json> document(std::string_view name, std::string_view bytes, const Query& query) {
  std::string ext = extension(name);
  if (ext == "docx" || ext == "pptx") return office(bytes, ext == "docx", query);
  if (ext == "xlsx") {
    auto book = TRY(open_xlsx(bytes));
    return spreadsheet(*book, query);
  }
  if (ext == "pdf") return pdf(bytes, query);
  if (ext == "xls") {
    auto book = TRY(open_xls(bytes));
    return spreadsheet(*book, query);
  }
  if (ext == "doc") return legacy::word(bytes, query);
  if (ext == "ppt") return legacy::powerpoint(bytes, query);
  if (!is_text_kind(ext)) return fail(texts::kUnreadableKind);
  // Decoding comes first, so a binary file fails in index mode too.
  std::string text = TRY(decode_text(bytes));
  return sections(query, "text", {std::string(name)}, [&](std::size_t) -> Result<std::string> { return text; });
}

Result<Json> read_document(std::string_view name, std::string_view bytes, const Query& query) {
  if ((query.section && *query.section == 0) || (query.limit && *query.limit == 0)) return fail(texts::kBadRange);
  std::string ext = extension(name);
  if (is_archive_kind(ext)) {
    // The digest names the archive, not the member read out of it.
    Query inner = query;
    inner.identity.clear();
    if (ext == "zip") return archives::zip(bytes, inner);
    if (ext == "tar") return archives::tar(bytes, inner);
    if (ext == "gz" || ext == "tgz") return archives::gzip(name, bytes, inner);
    if (ext == "7z") return archives::seven_zip(bytes, inner);
    return archives::rar(bytes, inner);
  }
  if (query.member) return fail(texts::kMemberNotArchive);
  return document(name, bytes, query);
}

}  // namespace tovira_app_server::attachments::document

#include "agent_server/attachments/pdf.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>

#include "agent_server/attachments/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::attachments::document {

namespace {

constexpr std::size_t kMaxPageText = 8'388'608;

void quiet(const std::string&, void*) {}

bool blank(std::string_view text) {
  // Unicode white space: ASCII blanks, NBSP, the U+2000 block, line and paragraph
  // separators, ideographic space and the like.
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
    } else if (text.substr(i, 2) == "\xC2\xA0" || text.substr(i, 2) == "\xC2\x85") {
      i += 2;
    } else if (text.substr(i, 3) == "\xE3\x80\x80" || text.substr(i, 3) == "\xE1\x9A\x80" ||
               (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
                ((static_cast<unsigned char>(text[i + 2]) <= 0x8A) || text[i + 2] == '\xA8' || text[i + 2] == '\xA9' ||
                 text[i + 2] == '\xAF')) ||
               text.substr(i, 3) == "\xE2\x81\x9F") {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Msg<Json> pdf(std::string_view bytes, const Query& query) {
  static std::once_flag silenced;
  std::call_once(silenced, [] { poppler::set_debug_error_function(quiet, nullptr); });
  if (bytes.size() > kMaxExpanded) return std::unexpected(std::string(texts::kExpandedTooLarge));
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return std::unexpected(std::string(texts::kPdfUnreadable));
  if (doc->is_locked()) return std::unexpected(std::string(texts::kPdfLocked));
  int pages = doc->pages();
  std::vector<std::string> labels;
  for (int i = 1; i <= pages; ++i) labels.push_back("Page " + std::to_string(i));
  return sections(query, "page", labels, [&](std::size_t index) -> Msg<std::string> {
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(index)));
    if (!page) return std::unexpected(std::string(texts::kPdfUnreadable));
    // Reading order, as pdftotext gives it without -layout.
    poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text(utf8.begin(), utf8.end());
    if (text.size() > kMaxPageText) return std::unexpected(std::string(texts::kPartTooLong));
    if (blank(text)) return std::unexpected(std::string(texts::kPdfNoText));
    return text;
  });
}

}  // namespace tovira_app_server::attachments::document

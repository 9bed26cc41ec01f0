#include "tests/fuzz/support/documents.hpp"

#include "agent_server/attachments/document.hpp"

namespace tovira::fuzz {

namespace document = tovira_app_server::attachments::document;

void read_attachment(std::string_view name, std::string_view bytes) {
  document::Query listing;
  listing.attachment_id = "a";
  auto listed = document::parse(name, bytes, listing);
  if (!listed) return;
  // The first sections (or the first archive member) read as the model reads them.
  for (std::uint64_t section = 1; section <= 3; ++section) {
    document::Query query;
    query.attachment_id = "a";
    query.read = true;
    query.section = section;
    if (const auto* entries = tovira::platform::json::get(*listed, "members"); entries && entries->is_array()) {
      if (section > entries->size()) break;
      if (auto member = tovira::platform::json::get_str((*entries)[section - 1], "name"))
        query.member = std::string(*member);
    }
    auto page = document::parse(name, bytes, query);
    if (!page) break;
    // The next page of a long text.
    if (const auto* next = tovira::platform::json::get(*page, "nextOffset")) {
      if (auto offset = tovira::platform::json::as_u64(*next)) {
        query.offset = offset;
        (void)document::parse(name, bytes, query);
      }
    }
  }
}

}  // namespace tovira::fuzz

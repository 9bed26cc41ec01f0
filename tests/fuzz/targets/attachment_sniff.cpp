// What an upload is taken for before a reader sees it: the name's extension and whether it
// may be stored, the text decoding of text kinds, and the media and image signatures.
#include "agent_server/agent_tools/files.hpp"
#include "agent_server/attachments/attachments.hpp"
#include "agent_server/attachments/document.hpp"
#include "agent_server/chat_model/image.hpp"
#include "tests/fuzz/support/documents.hpp"
#include "tests/fuzz/support/target.hpp"

namespace document = tovira_app_server::attachments::document;

TOVIRA_FUZZ_TARGET(attachment_sniff) {
  tovira::fuzz::Bytes bytes(input);
  std::string_view name = bytes.piece(std::string_view("\0", 1));
  std::string_view content = bytes.rest();
  (void)tovira_app_server::attachments::can_store(name);
  std::string extension = document::extension(name);
  (void)document::is_text_kind(extension);
  (void)document::is_archive_kind(extension);
  (void)document::document_supported(name);
  (void)document::decode_text(content);
  (void)tovira_app_server::chat_model::image::image_mime(content);
  (void)tovira_app_server::agent_tools::files::valid_media(extension, content);
  // Text kinds and unknown kinds go through the reader's front by name.
  if (document::is_text_kind(extension) || !document::document_supported(name))
    tovira::fuzz::read_attachment(name, content);
}

#include "agent_server/attachments/reader_part.hpp"

#include "platform/module/module.hpp"

// Weak: a program that links the readers in defines it; the agent server's part does not,
// and opens the file instead.
extern "C" const tovira_app_server::attachments::ReaderTable* tovira_document_readers() __attribute__((weak));

namespace tovira_app_server::attachments {

using tovira::platform::Result;
using tovira::platform::json::Json;

Result<const ReaderTable*> reader_part() {
  static tovira::platform::module::Part<ReaderTable> part(kReaderPartFile, kReaderPartEntry, "document readers",
                                                          &tovira_document_readers);
  return part.get();
}

Result<Json> document::parse(std::string_view name, std::string_view bytes, const Query& query) {
  const ReaderTable* readers = TRY(reader_part());
  return readers->read_document(name, bytes, query);
}

}  // namespace tovira_app_server::attachments

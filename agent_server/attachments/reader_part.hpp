// The document readers' part: the format readers (PDF, Office, legacy binaries, workbooks,
// archives, XML) and the Office tools, with the libraries behind them (poppler and what it
// pulls in, libgsf, libarchive, libzip, libxml2), kept in a file of their own beside the
// executable and loaded the first time a document is read or an Office tool runs. A start
// that only lists sessions never maps them; a PDF read opens the part in this process before
// its reading child is forked, so later reads pay nothing. Programs that link the readers in
// (the tests, the fuzz targets) use the linked-in table and open no file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/attachments/document.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::attachments {

// What the part offers: our own types in and out, nothing of the libraries.
struct ReaderTable {
  // Raised whenever a member is added, moved or changes type.
  static constexpr std::uint32_t kRevision = 1;
  std::uint32_t revision = kRevision;
  // document::read_document.
  tovira::platform::Result<tovira::platform::json::Json> (*read_document)(std::string_view name, std::string_view bytes,
                                                                          const document::Query& query) = nullptr;
  // The Office tools: a workspace document's page, and a write tool's target and new bytes.
  tovira::platform::Result<tovira::platform::json::Json> (*read_office)(
      std::string_view bytes, const tovira::platform::json::Json& request) = nullptr;
  tovira::platform::Result<std::string> (*write_target)(std::string_view tool, std::string_view arguments) = nullptr;
  tovira::platform::Result<std::string> (*write_render)(std::string_view tool, std::string_view arguments,
                                                        const std::optional<std::string>& before,
                                                        const std::function<bool()>& stop) = nullptr;
};

// The part's file beside the executable and the function it exports.
inline constexpr const char* kReaderPartFile = "tovira-documents.so";
inline constexpr const char* kReaderPartEntry = "tovira_document_readers";

// The part's table, loaded on the first call (the linked-in one where the program defines
// `tovira_document_readers` itself); "the document readers part is missing:
// reinstall" (with the loader's reason) when it cannot be.
tovira::platform::Result<const ReaderTable*> reader_part();

}  // namespace tovira_app_server::attachments

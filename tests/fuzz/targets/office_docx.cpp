// Word packages: read_office's text pages, read_attachment's sections, and edit_docx
// rewriting a document that came from outside.
#include "agent_server/office/office.hpp"
#include "tests/fuzz/support/documents.hpp"
#include "tests/fuzz/support/target.hpp"

namespace office = tovira_app_server::office;
using Json = tovira::platform::json::Json;

TOVIRA_FUZZ_TARGET(office_docx) {
  Json request = Json::object();
  request["path"] = "report.docx";
  if (auto page = office::read_workspace_office(input, request)) {
    if (const auto* next = tovira::platform::json::get(*page, "nextOffset")) {
      request["offset"] = *next;
      (void)office::read_workspace_office(input, request);
    }
  }
  tovira::fuzz::read_attachment("report.docx", input);
  (void)office::write_render("edit_docx", R"({"path":"report.docx","old_text":"a","new_text":"b"})",
                             std::string(input));
}

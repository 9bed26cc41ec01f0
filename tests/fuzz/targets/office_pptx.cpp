// PowerPoint packages: read_office's slide pages and read_attachment's sections.
#include "agent_server/office/office.hpp"
#include "tests/fuzz/support/documents.hpp"
#include "tests/fuzz/support/target.hpp"

namespace office = tovira_app_server::office;
using Json = tovira::platform::json::Json;

TOVIRA_FUZZ_TARGET(office_pptx) {
  Json request = Json::object();
  request["path"] = "deck.pptx";
  if (auto page = office::read_workspace_office(input, request)) {
    if (const auto* next = tovira::platform::json::get(*page, "nextOffset")) {
      request["offset"] = *next;
      (void)office::read_workspace_office(input, request);
    }
  }
  tovira::fuzz::read_attachment("deck.pptx", input);
}

// Excel packages: read_office's sheet pages (named sheet and range too), read_attachment's
// sections, and write_xlsx updating a workbook that came from outside.
#include "agent_server/office/office.hpp"
#include "tests/fuzz/support/documents.hpp"
#include "tests/fuzz/support/target.hpp"

namespace office = tovira_app_server::office;
using Json = tovira::platform::json::Json;

TOVIRA_FUZZ_TARGET(office_xlsx) {
  Json request = Json::object();
  request["path"] = "book.xlsx";
  (void)office::read_workspace_office(input, request);
  request["sheet"] = "Sheet1";
  request["range"] = "B2:D40";
  (void)office::read_workspace_office(input, request);
  tovira::fuzz::read_attachment("book.xlsx", input);
  (void)office::write_render("write_xlsx",
                             R"({"path":"book.xlsx","sheets":[{"name":"Sheet1","rows":[["x",1]],"mode":"update"}]})",
                             std::string(input));
}

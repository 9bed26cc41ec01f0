// The document readers' part (agent_server/attachments/reader_part.hpp): the readers and the
// Office tools behind one table. Built as a file of its own beside the executable, and linked
// straight into the programs that carry the readers themselves (the tests, the fuzz targets,
// the automation build).
#include "agent_server/attachments/reader_part.hpp"
#include "agent_server/office/office.hpp"

namespace {

tovira::platform::Result<std::string> render(std::string_view tool, std::string_view arguments,
                                             const std::optional<std::string>& before,
                                             const std::function<bool()>& stop) {
  return tovira_app_server::office::write_render(tool, arguments, before, stop);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const tovira_app_server::attachments::ReaderTable*
tovira_document_readers() {
  namespace office = tovira_app_server::office;
  static const tovira_app_server::attachments::ReaderTable table{
      .revision = tovira_app_server::attachments::ReaderTable::kRevision,
      .read_document = &tovira_app_server::attachments::document::read_document,
      .read_office = &office::read_workspace_office,
      .write_target = &office::write_target,
      .write_render = &render,
  };
  return &table;
}

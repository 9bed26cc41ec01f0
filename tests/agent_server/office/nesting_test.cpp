// Office documents nested deeper than their readers accept: the editors refuse them at once
// with a clear text instead of spending time that grows with the square of the depth, and a
// stop asked for while a large document is scanned ends the work.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent_server/attachments/package.hpp"
#include "agent_server/office/office.hpp"
#include "agent_server/office/package.hpp"
#include "agent_server/office/texts.hpp"
#include "agent_server/office/word.hpp"
#include "platform/json/json.hpp"

namespace {

namespace office = tovira_app_server::office;
namespace doc = tovira_app_server::attachments::document;
using Json = tovira::platform::json::Json;

constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

std::string part(std::string_view package, const std::string& name) {
  auto zip = doc::checked_zip(package);
  EXPECT_TRUE(zip);
  return zip ? zip->read(std::string_view(name)).value_or("") : "";
}

// A Word document whose paragraph holding "old text" lies `depth` elements deep.
std::string deep_docx(std::size_t depth) {
  std::string base = office::word::write("x", "t").value();
  std::string xml = std::string("<w:document xmlns:w=\"") + kW + "\"><w:body>";
  for (std::size_t i = 0; i < depth; ++i) xml += "<w:sdt>";
  xml += "<w:p><w:r><w:t>old text</w:t></w:r></w:p>";
  for (std::size_t i = 0; i < depth; ++i) xml += "</w:sdt>";
  xml += "</w:body></w:document>";
  return office::patch_package(base, {{"word/document.xml", xml}}).value();
}

TEST(OfficeNesting, EditDocxRefusesADocumentNestedDeeperThanItsReadersAccept) {
  // Within the bound the passage is found and replaced as usual.
  auto near = office::word::replace(deep_docx(office::kMaxXmlDepth - 8), "old", "new");
  ASSERT_TRUE(near) << near.error();
  EXPECT_NE(part(*near, "word/document.xml").find("new text"), std::string::npos);

  // Far past it the document is refused before any work that grows with the depth.
  for (std::size_t depth : {office::kMaxXmlDepth + 1, std::size_t{20'000}, std::size_t{300'000}}) {
    std::string package = deep_docx(depth);
    auto started = std::chrono::steady_clock::now();
    auto refused = office::write_render("edit_docx", R"({"path":"a.docx","old_text":"old","new_text":"new"})", package);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(refused) << depth;
    EXPECT_EQ(refused.error(), office::texts::kXmlTooDeep) << depth;
    EXPECT_LT(seconds, 5.0) << depth;
  }
}

TEST(OfficeNesting, WriteXlsxRefusesAnExistingWorkbookNestedTooDeep) {
  Json sheet = Json::object({{"name", "S"}, {"rows", Json::array({Json::array({1, 2})})}});
  Json args = Json::object({{"path", "a.xlsx"}, {"sheets", Json::array({sheet})}});
  std::string book = office::write_render("write_xlsx", args.dump(), std::nullopt).value();
  std::string xml = part(book, "xl/worksheets/sheet1.xml");
  auto at = xml.find("<sheetData>");
  ASSERT_NE(at, std::string::npos) << xml;
  std::string deep;
  for (int i = 0; i < 20'000; ++i) deep += "<extLst>";
  for (int i = 0; i < 20'000; ++i) deep += "</extLst>";
  xml.insert(at, deep);
  std::string hostile = office::patch_package(book, {{"xl/worksheets/sheet1.xml", xml}}).value();
  Json update = Json::object(
      {{"path", "a.xlsx"},
       {"sheets", Json::array({Json::object({{"name", "S"}, {"rows", Json::array({Json::array({3})})}})})}});
  auto refused = office::write_render("write_xlsx", update.dump(), hostile);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), office::texts::kXmlTooDeep);
}

TEST(OfficeNesting, AStopEndsTheScanOfALargeDocument) {
  std::string base = office::word::write("x", "t").value();
  std::string xml = std::string("<w:document xmlns:w=\"") + kW + "\"><w:body>";
  for (int i = 0; i < 100'000; ++i) xml += "<w:p><w:r><w:t>line " + std::to_string(i) + "</w:t></w:r></w:p>";
  xml += "<w:p><w:r><w:t>old text</w:t></w:r></w:p></w:body></w:document>";
  std::string package = office::patch_package(base, {{"word/document.xml", xml}}).value();
  int asked = 0;
  auto stopped = office::word::replace(package, "old", "new", [&] { return ++asked >= 3; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), office::texts::kInterrupted);
  EXPECT_EQ(asked, 3);
  // Unstopped, the same document is edited.
  EXPECT_TRUE(office::word::replace(package, "old", "new", [] { return false; }));
}

}  // namespace

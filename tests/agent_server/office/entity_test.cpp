// A named entity other than the five XML ones inside a text element of a Word, Excel or
// PowerPoint package: every reader and editor that meets it answers with the same sentence,
// whichever XML parser sits beneath it, and the same package without the entity reads. And
// every other fault of a part's XML that a reader meets: our own sentence for what it is,
// never the XML library's English.
#include <gtest/gtest.h>

#include <string>

#include "agent_server/attachments/document.hpp"
#include "agent_server/attachments/package.hpp"
#include "agent_server/attachments/texts.hpp"
#include "agent_server/office/office.hpp"
#include "agent_server/office/package.hpp"
#include "agent_server/office/texts.hpp"

namespace {

namespace office = tovira_app_server::office;
namespace texts = tovira_app_server::office::texts;
namespace doc = tovira_app_server::attachments::document;
using office::Json;

std::string written(std::string_view tool, const Json& arguments) {
  auto bytes = office::write_render(tool, arguments.dump(), std::nullopt);
  EXPECT_TRUE(bytes) << tool << ": " << bytes.error();
  return bytes.value_or("");
}

// `package` with `marker` in entry `part` followed by `reference` (nothing when empty).
std::string with_reference(const std::string& package, const std::string& part, std::string_view marker,
                           std::string_view reference) {
  auto zip = doc::checked_zip(package);
  EXPECT_TRUE(zip);
  if (!zip) return "";
  auto xml = zip->read(std::string_view(part));
  EXPECT_TRUE(xml) << part;
  std::string text = xml.value_or("");
  auto at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << part << " lacks " << marker;
  if (at == std::string::npos) return "";
  text.insert(at + marker.size(), reference);
  auto patched = office::patch_package(package, {{part, text}});
  EXPECT_TRUE(patched) << patched.error();
  return patched.value_or("");
}

using Call = tovira::platform::Result<std::string> (*)(const std::string& name, const std::string& bytes);

tovira::platform::Result<std::string> read_attachment(const std::string& name, const std::string& bytes) {
  auto query = doc::Query::from(Json::object({{"mode", "read"}, {"section", 1}}));
  if (!query) return std::unexpected(query.error());
  auto page = doc::parse(name, bytes, *query);
  if (!page) return std::unexpected(page.error());
  return page->dump();
}

tovira::platform::Result<std::string> read_office(const std::string& name, const std::string& bytes) {
  auto page = office::read_workspace_office(bytes, Json::object({{"path", name}}));
  if (!page) return std::unexpected(page.error());
  return page->dump();
}

tovira::platform::Result<std::string> edit_docx(const std::string& name, const std::string& bytes) {
  return office::write_render("edit_docx",
                              Json::object({{"path", name}, {"old_text", "报告"}, {"new_text", "总结"}}).dump(), bytes);
}

tovira::platform::Result<std::string> update_xlsx(const std::string& name, const std::string& bytes) {
  Json sheet = Json::object({{"name", "数据"}, {"rows", Json::parse("[[7]]")}, {"start", "D4"}, {"mode", "update"}});
  return office::write_render("write_xlsx", Json::object({{"path", name}, {"sheets", Json::array({sheet})}}).dump(),
                              bytes);
}

struct Packages {
  std::string docx, xlsx, pptx;
};

Packages packages() {
  Packages p;
  p.docx = written("write_docx", Json::object({{"path", "a.docx"}, {"content", "季度报告正文"}}));
  p.xlsx = written(
      "write_xlsx",
      Json::object(
          {{"path", "a.xlsx"},
           {"sheets", Json::array({Json::object({{"name", "数据"}, {"rows", Json::parse(R"([["名称"]])")}})})}}));
  p.pptx = written(
      "write_pptx",
      Json::object({{"path", "a.pptx"},
                    {"slides", Json::array({Json::object({{"title", "幻灯片标题"}, {"bullets", Json::array()}})})}}));
  return p;
}

// `error` with the line number it names put back as "{}": the sentence it was made from.
std::string sentence_of(std::string error) {
  auto at = error.find("（第 ");
  if (at == std::string::npos) return error;
  std::size_t digits = at + std::string("（第 ").size();
  std::size_t end = error.find_first_not_of("0123456789", digits);
  if (end == digits || end == std::string::npos) return error;
  return error.replace(digits, end - digits, "{}");
}

TEST(OfficeEntities, EveryXmlFaultIsSaidInOurOwnWordsByEveryReader) {
  Packages p = packages();
  namespace at = tovira_app_server::attachments::texts;
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<x>";
  for (int i = 0; i < 300; ++i) deep += "</x>";
  struct Fault {
    const char* what;
    std::string inserted;
    const char* sentence;
  } faults[] = {
      {"nested past the library's depth", deep, at::kXmlTooDeep},
      {"a mismatched end tag", "<x></y>", at::kXmlBadTag},
      {"a broken character reference", "&#xZZ;", at::kXmlBadReference},
      {"a byte that is no UTF-8", "\xff", at::kXmlBadCharacter},
      {"an undeclared prefix", "<q:x/>", at::kXmlBadNamespace},
      {"a broken attribute", "<x a=1/>", at::kXmlBadAttribute},
  };
  struct Reader {
    const char* what;
    const std::string* package;
    std::string name, part, marker;
    Call call;
  };
  const std::vector<Reader> readers = {
      {"read_attachment docx", &p.docx, "a.docx", "word/document.xml", "季度", read_attachment},
      {"read_office docx", &p.docx, "a.docx", "word/document.xml", "季度", read_office},
      {"read_attachment xlsx", &p.xlsx, "a.xlsx", "xl/worksheets/sheet1.xml", "名称", read_attachment},
      {"read_office xlsx", &p.xlsx, "a.xlsx", "xl/worksheets/sheet1.xml", "名称", read_office},
      {"read_attachment pptx", &p.pptx, "a.pptx", "ppt/slides/slide1.xml", "幻灯片", read_attachment},
      {"read_office pptx", &p.pptx, "a.pptx", "ppt/slides/slide1.xml", "幻灯片", read_office},
  };
  for (const auto& r : readers)
    for (const auto& f : faults) {
      auto refused = r.call(r.name, with_reference(*r.package, r.part, r.marker, f.inserted));
      ASSERT_FALSE(refused) << r.what << ", " << f.what;
      EXPECT_EQ(sentence_of(refused.error().message), f.sentence) << r.what << ", " << f.what;
    }
}

TEST(OfficeEntities, UnknownNamedEntityGivesOneSentenceEverywhere) {
  std::string docx = written("write_docx", Json::object({{"path", "a.docx"}, {"content", "季度报告正文"}}));
  std::string xlsx = written(
      "write_xlsx",
      Json::object(
          {{"path", "a.xlsx"},
           {"sheets", Json::array({Json::object({{"name", "数据"}, {"rows", Json::parse(R"([["名称"]])")}})})}}));
  std::string pptx = written(
      "write_pptx",
      Json::object({{"path", "a.pptx"},
                    {"slides", Json::array({Json::object({{"title", "幻灯片标题"}, {"bullets", Json::array()}})})}}));
  struct Case {
    const char* what;
    const std::string* package;
    std::string name, part, marker;
    Call call;
  };
  const std::vector<Case> cases = {
      {"read_attachment docx", &docx, "a.docx", "word/document.xml", "季度", read_attachment},
      {"read_office docx", &docx, "a.docx", "word/document.xml", "季度", read_office},
      {"edit_docx", &docx, "a.docx", "word/document.xml", "季度", edit_docx},
      {"read_attachment xlsx", &xlsx, "a.xlsx", "xl/worksheets/sheet1.xml", "名称", read_attachment},
      {"read_office xlsx", &xlsx, "a.xlsx", "xl/worksheets/sheet1.xml", "名称", read_office},
      {"write_xlsx update", &xlsx, "a.xlsx", "xl/worksheets/sheet1.xml", "名称", update_xlsx},
      {"read_attachment pptx", &pptx, "a.pptx", "ppt/slides/slide1.xml", "幻灯片", read_attachment},
      {"read_office pptx", &pptx, "a.pptx", "ppt/slides/slide1.xml", "幻灯片", read_office},
  };
  for (const auto& c : cases) {
    std::string clean = with_reference(*c.package, c.part, c.marker, "");
    std::string known = with_reference(*c.package, c.part, c.marker, "&amp;&#x41;");
    std::string unknown = with_reference(*c.package, c.part, c.marker, "&nbsp;");
    auto fine = c.call(c.name, clean);
    EXPECT_TRUE(fine) << c.what << ": " << fine.error();
    auto predefined = c.call(c.name, known);
    EXPECT_TRUE(predefined) << c.what << ": " << predefined.error();
    auto refused = c.call(c.name, unknown);
    EXPECT_EQ(refused ? std::string("no failure") : refused.error(), texts::kUnknownEntity) << c.what;
  }
}

}  // namespace

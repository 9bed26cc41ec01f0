// write_pptx: a 16:9 presentation from a short list of slides, each with an optional
// title, bullet lines and speaker notes. The deck's look comes from fixed master, layout
// and theme parts; the slides carry only placeholders and text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/office/office.hpp"
#include "agent_server/office/package.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::office::presentation {

enum class Layout : uint8_t { Content, Title };

// Parts stored in order, with the content-type overrides of the non-relationship parts.
class Package {
 public:
  void part(std::string name, std::string_view content_type, std::string bytes);
  void raw_relationships(std::string name, std::string_view elements);
  // Numbered rId1, rId2, ... in order; each type is completed to the full relationship URI.
  void relationships(std::string name, const std::vector<std::pair<std::string_view, std::string>>& links);
  // "[Content_Types].xml" last, and the archive's bytes.
  tovira::platform::Result<std::string> finish() &&;

 private:
  Parts parts_;
  std::string overrides_;
};

struct Slide {
  std::string title;
  std::vector<std::string> bullets;
  std::string notes;
  Layout layout = Layout::Content;

  // Adds slide n's part, its notes slide when it has notes, and its relationships.
  tovira::platform::Result<void> write(Package& package, std::size_t n) const;
};

struct Presentation {
  std::string path;
  std::string title;
  std::vector<Slide> slides;

  static tovira::platform::Result<Presentation> parse(std::string_view arguments);
  tovira::platform::Result<std::string> render() &&;
};

// One DrawingML paragraph of `text`; line feeds become line breaks.
void paragraph(std::string& out, std::string_view text, std::optional<int> level);
void relationship(std::string& out, std::size_t id, std::string_view type, std::string_view target);

// The fixed parts.
extern const std::string_view kSlideMaster;
extern const std::string_view kTitleLayout;
extern const std::string_view kContentLayout;
extern const std::string_view kTheme;
extern const std::string_view kNotesMaster;

}  // namespace tovira_app_server::office::presentation

// Text of Office Open XML packages (Word and PowerPoint) and the package look-ups the
// Office tools share: relationship maps, numbered part names, slide order, speaker notes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/attachments/document.hpp"
#include "agent_server/attachments/package.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::attachments::document {

enum class XmlKind : uint8_t { Word = 0, Slide = 1, Notes = 2 };

inline constexpr std::size_t kMaxPartText = 8'388'608;

// The visible text of one XML part.
tovira::platform::Result<std::string> extract_xml(std::string_view part, XmlKind kind);
// N when `name` is prefix + N + ".xml".
std::optional<uint64_t> numbered_part(std::string_view name, std::string_view prefix);
// The part a relationship target names from the base directory, or none when it leaves the
// package or holds a forbidden character.
std::optional<std::string> resolve_office_target(std::string_view base, std::string_view target);
// Internal relationships of `source` of the given type whose targets are numbered parts
// with the prefix: id -> part name.
tovira::platform::Result<std::map<std::string, std::string>> office_links(const Zip& zip, std::string_view source,
                                                                          std::string_view prefix,
                                                                          std::string_view type);
tovira::platform::Result<std::vector<std::string>> slide_order(const Zip& zip);
tovira::platform::Result<std::string> speaker_notes(const Zip& zip, std::string_view slide);
// read_attachment over a docx (word) or pptx package.
tovira::platform::Result<Json> office(std::string_view bytes, bool word, const Query& query);

}  // namespace tovira_app_server::attachments::document

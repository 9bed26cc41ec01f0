#include "agent_server/attachments/office.hpp"

#include <algorithm>
#include <set>

#include "agent_server/attachments/texts.hpp"
#include "agent_server/attachments/xml.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::attachments::document {

using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool placeholder_hidden(const std::string& type) {
  return type == "dt" || type == "hdr" || type == "ftr" || type == "sldNum";
}

}  // namespace

Result<std::string> extract_xml(std::string_view part, XmlKind kind) {
  xml::Reader reader(part);
  // Paragraphs can nest (a text box inside a run of an outer paragraph): each open
  // paragraph collects its own line, and an inner one is written out whole when it ends,
  // so neither loses or interleaves the other's text.
  std::string out;
  std::vector<std::string> paragraphs;
  auto sink = [&]() -> std::string& { return paragraphs.empty() ? out : paragraphs.back(); };
  auto size = [&] {
    std::size_t n = out.size();
    for (const auto& p : paragraphs) n += p.size();
    return n;
  };
  bool in_text = false;
  int runs = 0;
  bool in_shape = false;
  bool skip_shape = false;
  std::size_t shape_start = 0;
  for (;;) {
    if (size() > kMaxPartText) return fail(texts::kPartTooLong);
    xml::Event event = TRY(reader.next());
    if (event == xml::Event::Done) break;
    if (event == xml::Event::Doctype) return fail(texts::kDoctype);
    std::string_view name = (event == xml::Event::Text || event == xml::Event::Other) ? "" : reader.local_name();
    bool open = event == xml::Event::Start || event == xml::Event::Empty;
    if (event == xml::Event::Start && name == "sp" && kind == XmlKind::Notes) {
      // Shapes of a notes slide hold no nested paragraphs across their bounds.
      in_shape = true;
      skip_shape = false;
      shape_start = sink().size();
      continue;
    }
    if (open && name == "ph" && in_shape) {
      if (auto type = reader.attribute("type")) skip_shape = placeholder_hidden(*type);
      continue;
    }
    if (event == xml::Event::Start && name == "p") {
      paragraphs.emplace_back();
      continue;
    }
    if (event == xml::Event::Start && name == "r") ++runs;
    if (event == xml::Event::End && name == "r" && runs > 0) --runs;
    if (event == xml::Event::Start && name == "t") {
      in_text = true;
      continue;
    }
    if (open && name == "br") {
      sink() += '\n';
      continue;
    }
    // Only a tab inside a run is a character; tab stops in paragraph properties are not.
    if (event == xml::Event::Empty && name == "tab" && kind == XmlKind::Word && runs > 0) {
      sink() += '\t';
      continue;
    }
    if (event == xml::Event::End && name == "sp") {
      if (in_shape && skip_shape) sink().resize(std::min(shape_start, sink().size()));
      in_shape = false;
      continue;
    }
    if (event == xml::Event::End && name == "t") {
      in_text = false;
      continue;
    }
    if (event == xml::Event::End && name == "p") {
      std::string line = paragraphs.empty() ? std::string() : std::move(paragraphs.back());
      if (!paragraphs.empty()) paragraphs.pop_back();
      out += line;
      out += '\n';
      continue;
    }
    if (event == xml::Event::Text && in_text) sink() += reader.text();
  }
  for (auto& p : paragraphs) out += p;
  if (out.size() > kMaxPartText) return fail(texts::kPartTooLong);
  return out;
}

std::optional<uint64_t> numbered_part(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() < prefix.size() + 4 || !name.ends_with(".xml")) return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::string> resolve_office_target(std::string_view base, std::string_view target) {
  std::vector<std::string> segments;
  if (target.empty() || target[0] != '/') {
    std::size_t at = 0;
    for (;;) {
      auto slash = base.find('/', at);
      segments.emplace_back(base.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
  }
  while (!target.empty() && target[0] == '/') target.remove_prefix(1);
  std::size_t at = 0;
  while (at <= target.size()) {
    auto slash = target.find('/', at);
    std::string_view seg = target.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else if (seg.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) {
      return std::nullopt;
    } else {
      segments.emplace_back(seg);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  return out;
}

Result<std::map<std::string, std::string>> office_links(const Zip& zip, std::string_view source,
                                                        std::string_view prefix, std::string_view type) {
  auto slash = source.rfind('/');
  if (slash == std::string_view::npos) return fail(texts::kBadRelPath);
  std::string dir(source.substr(0, slash));
  std::string rels = dir + "/_rels/" + std::string(source.substr(slash + 1)) + ".rels";
  std::map<std::string, std::string> links;
  if (!zip.find(rels)) return links;
  std::string bytes = TRY(zip.read(std::string_view(rels)));
  xml::Reader reader(bytes);
  for (;;) {
    xml::Event event = TRY(reader.next());
    if (event == xml::Event::Done) break;
    if (event == xml::Event::Doctype) return fail(texts::kDoctype);
    if ((event != xml::Event::Start && event != xml::Event::Empty) || reader.local_name() != "Relationship") continue;
    auto id = reader.attribute("Id");
    auto target = reader.attribute("Target");
    auto kind = reader.attribute("Type");
    auto mode = reader.attribute("TargetMode");
    if (mode && *mode == "External") continue;
    if (kind) {
      auto cut = kind->rfind('/');
      std::string_view word =
          cut == std::string::npos ? std::string_view(*kind) : std::string_view(*kind).substr(cut + 1);
      if (word != type) continue;
    }
    if (!id || !target) continue;
    auto resolved = resolve_office_target(dir, *target);
    if (!resolved || !numbered_part(*resolved, prefix)) continue;
    if (links.size() >= kMaxEntries || links.contains(*id)) return fail(texts::kBadRelations);
    links.emplace(*id, *resolved);
  }
  return links;
}

Result<std::vector<std::string>> slide_order(const Zip& zip) {
  std::string bytes = TRY(zip.read(std::string_view("ppt/presentation.xml")));
  auto links = TRY(office_links(zip, "ppt/presentation.xml", "ppt/slides/slide", "slide"));
  xml::Reader reader(bytes);
  std::vector<std::string> slides;
  for (;;) {
    xml::Event event = TRY(reader.next());
    if (event == xml::Event::Done) break;
    if ((event != xml::Event::Start && event != xml::Event::Empty) || reader.local_name() != "sldId") continue;
    auto id = reader.prefixed_attribute("id");
    if (!id) return fail(texts::kSlideNoRelation);
    auto found = links.find(*id);
    if (found == links.end()) return fail(texts::kSlideBadRelation);
    slides.push_back(found->second);
    if (slides.size() > kMaxEntries) return fail(texts::kTooManySlides);
  }
  return slides;
}

Result<std::string> speaker_notes(const Zip& zip, std::string_view slide) {
  auto links = TRY(office_links(zip, slide, "ppt/notesSlides/notesSlide", "notesSlide"));
  if (links.empty()) return std::string();
  if (links.size() > 1) return fail(texts::kManyNotes);
  std::string bytes = TRY(zip.read(std::string_view(links.begin()->second)));
  return extract_xml(bytes, XmlKind::Notes);
}

Result<Json> office(std::string_view bytes, bool word, const Query& query) {
  Zip zip = TRY(checked_zip(bytes));
  if (word) {
    std::vector<std::string> parts;
    for (uint64_t i = 0; i < zip.size(); ++i) {
      std::string name = TRY(zip.name(i));
      if (numbered_part(name, "word/header") || numbered_part(name, "word/footer") || name == "word/footnotes.xml" ||
          name == "word/endnotes.xml")
        parts.push_back(std::move(name));
    }
    std::sort(parts.begin(), parts.end());
    parts.insert(parts.begin(), "word/document.xml");
    if (parts.size() > kMaxEntries) parts.resize(kMaxEntries);
    std::vector<std::string> labels;
    for (const auto& p : parts) labels.push_back(p.substr(5));
    return sections(query, "part", labels, [&](std::size_t index) -> Result<std::string> {
      std::string part = TRY(zip.read(std::string_view(parts[index])));
      return extract_xml(part, XmlKind::Word);
    });
  }
  auto slides = TRY(slide_order(zip));
  if (slides.empty()) return fail(texts::kNoContent);
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < slides.size(); ++i) labels.push_back("Slide " + std::to_string(i + 1));
  return sections(query, "slide", labels, [&](std::size_t index) -> Result<std::string> {
    std::string part = TRY(zip.read(std::string_view(slides[index])));
    std::string text = TRY(extract_xml(part, XmlKind::Slide));
    std::string notes = TRY(speaker_notes(zip, slides[index]));
    if (!tovira::platform::text::trim(notes).empty()) {
      if (text.size() + notes.size() > kMaxPartText) return fail(texts::kSlideTooLong);
      text += "\nSpeaker notes\n";
      text += notes;
    }
    return text;
  });
}

}  // namespace tovira_app_server::attachments::document

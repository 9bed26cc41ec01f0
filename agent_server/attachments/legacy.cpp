#include "agent_server/attachments/legacy.hpp"

#include <map>
#include <memory>
#include <set>

#include "agent_server/attachments/compound.hpp"
#include "agent_server/attachments/texts.hpp"

namespace tovira_app_server::attachments::document::legacy {

using tovira::platform::Result;

namespace {

constexpr uint64_t kMaxChars = 8'388'608;
constexpr std::size_t kMaxSlides = 512;
constexpr std::size_t kMaxAtoms = 65'536;
constexpr std::size_t kMaxPersist = 65'535;
constexpr int kMaxDepth = 64;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> bad() { return fail(texts::kLegacyBroken); }

uint16_t u16(std::string_view s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t u32(std::string_view s, std::size_t at) { return u16(s, at) | (static_cast<uint32_t>(u16(s, at + 2)) << 16); }

// ---- PowerPoint records ----

struct Rec {
  uint16_t word = 0;  // recVer | recInstance << 4
  uint16_t type = 0;
  std::string_view body;
  bool container() const { return (word & 0xF) == 0xF; }
};

// The record at `at`, which must lie in the stream with its whole body.
Result<Rec> record_at(std::string_view s, uint64_t at) {
  if (at > s.size() || s.size() - at < 8) return bad();
  uint32_t len = u32(s, at + 4);
  if (s.size() - at - 8 < len) return bad();
  return Rec{u16(s, at), u16(s, at + 2), s.substr(at + 8, len)};
}

// Children of a container body; a remainder shorter than a header or a child that does
// not fit fails.
Result<std::vector<Rec>> children(std::string_view body) {
  std::vector<Rec> out;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 8) return bad();
    Rec r = TRY(record_at(body, at));
    at += 8 + r.body.size();
    out.push_back(r);
  }
  return out;
}

struct Collect {
  std::vector<std::string> parts;
  std::set<std::string> seen;
  std::size_t* total;
};

bool unicode_space(uint32_t c) {
  return c == 0 || c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Result<void> append_text(const Rec& r, Collect& into) {
  if (r.body.size() > kMaxChars) return fail(texts::kSlideTooLong);
  std::u16string units;
  if (r.type == 0x0FA0) {
    if (r.body.size() % 2) return bad();
    for (std::size_t i = 0; i < r.body.size(); i += 2) units += static_cast<char16_t>(u16(r.body, i));
  } else {
    for (char c : r.body) units += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  for (auto& u : units)
    if (u == 0x0D || u == 0x0B) u = '\n';
  std::size_t a = 0, b = units.size();
  while (a < b && unicode_space(units[a])) ++a;
  while (b > a && unicode_space(units[b - 1])) --b;
  std::string text = utf8(std::u16string_view(units).substr(a, b - a));
  if (text.empty() || into.seen.contains(text)) return {};
  into.seen.insert(text);
  *into.total += text.size() + 1;
  if (*into.total > kMaxChars) return fail(texts::kSlideTooLong);
  into.parts.push_back(std::move(text));
  return {};
}

Result<void> collect_shape_text(const Rec& r, int depth, Collect& into) {
  if (depth >= kMaxDepth) return bad();
  if (r.type == 0x0FA0 || r.type == 0x0FA8) return append_text(r, into);
  if (r.type == 0xF00D || r.container()) {
    for (const Rec& child : TRY(children(r.body))) TRY(collect_shape_text(child, depth + 1, into));
  }
  return {};
}

Result<void> persist_offsets(std::string_view body, std::map<uint32_t, uint32_t>& map) {
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 4) return bad();
    uint32_t head = u32(body, at);
    uint32_t id = head & 0xFFFFF, count = head >> 20;
    if (body.size() - at - 4 < 4ull * count) return bad();
    for (uint32_t i = 0; i < count; ++i) {
      if (map.size() > kMaxPersist) return fail(texts::kPptTooManyRecords);
      map.emplace(id + i, u32(body, at + 4 + 4 * i));
    }
    at += 4 + 4ull * count;
  }
  return {};
}

}  // namespace

namespace {

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string utf8(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

char16_t cp1252(unsigned char b) {
  static const char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  return b >= 0x80 && b < 0xA0 ? high[b - 0x80] : static_cast<char16_t>(b);
}

std::u16string clean_word(std::u16string_view story) {
  std::u16string out;
  std::vector<bool> in_instructions;
  std::size_t open_instructions = 0;
  for (char16_t c : story) {
    if (c == 0x13) {
      in_instructions.push_back(true);
      ++open_instructions;
      continue;
    }
    if (c == 0x14) {
      if (!in_instructions.empty() && in_instructions.back()) {
        in_instructions.back() = false;
        --open_instructions;
      }
      continue;
    }
    if (c == 0x15) {
      if (!in_instructions.empty()) {
        if (in_instructions.back()) --open_instructions;
        in_instructions.pop_back();
      }
      continue;
    }
    if (open_instructions > 0) continue;
    if (c == 0x07 || c == 0x09)
      out += u'\t';
    else if (c == 0x0B || c == 0x0C || c == 0x0D)
      out += u'\n';
    else if (c == 0x1E)
      out += u'\u2011';
    else if (c == 0x1F)
      out += u'\u00AD';
    else if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      continue;
    else
      out += c;
  }
  return out;
}

Result<std::u16string> word_text(std::string_view stream, std::string_view clx, uint64_t total) {
  std::size_t at = 0;
  for (;;) {
    if (at >= clx.size()) return bad();
    if (clx[at] == 0x01) {
      if (clx.size() - at < 3) return bad();
      std::size_t size = 3 + u16(clx, at + 1);
      if (clx.size() - at < size) return bad();
      at += size;
      continue;
    }
    if (clx[at] != 0x02) return bad();
    break;
  }
  if (clx.size() - at <= 4) return bad();
  uint32_t lcb = u32(clx, at + 1);
  if (clx.size() - at - 5 < lcb || lcb < 4 || (lcb - 4) % 12 != 0) return bad();
  std::string_view plc = clx.substr(at + 5, lcb);
  if (u32(plc, 0) != 0) return bad();
  std::size_t n = (lcb - 4) / 12;
  std::u16string text;
  if (n == 0) {
    if (total == 0) return text;
    return bad();
  }
  for (std::size_t k = 0; k < n; ++k) {
    uint32_t start = u32(plc, 4 * k), end = u32(plc, 4 * (k + 1));
    if (end <= start || end > kMaxChars) return bad();
    std::size_t pcd = 4 * (n + 1) + 8 * k;
    uint32_t fc = u32(plc, pcd + 2);
    uint64_t count = end - start;
    if (fc & 0x40000000) {
      uint64_t from = (fc & 0x3FFFFFFF) / 2;
      if (from > stream.size() || stream.size() - from < count) return bad();
      for (uint64_t i = 0; i < count; ++i) text += cp1252(static_cast<unsigned char>(stream[from + i]));
    } else {
      uint64_t from = fc & 0x3FFFFFFF;
      if (from > stream.size() || stream.size() - from < 2 * count) return bad();
      for (uint64_t i = 0; i < count; ++i) text += static_cast<char16_t>(u16(stream, from + 2 * i));
    }
    if (text.size() > kMaxChars) return bad();
  }
  if (text.size() < total) return bad();
  return text;
}

Result<Json> word(std::string_view bytes, const Query& query) {
  Compound file = TRY(Compound::open(bytes));
  std::string doc = TRY(file.stream("WordDocument"));
  if (doc.size() < 2 || u16(doc, 0) != 0xA5EC || doc.size() < 12) return bad();
  uint16_t flags = u16(doc, 10);
  if (flags & 0x0100 || flags & 0x8000) return fail(texts::kEncryptedDoc);
  std::string table = TRY(file.stream(flags & 0x0200 ? "1Table" : "0Table"));
  if (doc.size() < 34) return bad();
  uint64_t csw = u16(doc, 32);
  if (doc.size() < 36 + 2 * csw) return bad();
  uint64_t cslw = u16(doc, 34 + 2 * csw);
  if (doc.size() < 38 + 2 * csw + 4 * cslw || cslw < 11) return bad();
  uint64_t b = 36 + 2 * csw + 4 * cslw;
  if (u16(doc, b) < 0x22 || doc.size() < b + 274) return bad();
  uint64_t fc_clx = u32(doc, b + 266), lcb_clx = u32(doc, b + 270);
  if (fc_clx + lcb_clx > table.size()) return bad();
  uint64_t lw = 36 + 2 * csw;
  static const std::pair<const char*, int> kStories[] = {
      {"Document", 12}, {"Footnotes", 16},  {"Headers and footers", 20}, {"Comments", 28},
      {"Endnotes", 32}, {"Text boxes", 36}, {"Header text boxes", 40}};
  std::vector<std::string> names;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t sum = 0;
  for (const auto& [name, offset] : kStories) {
    uint64_t count = u32(doc, lw + offset);
    uint64_t start = sum;
    sum += count;
    if (sum > kMaxChars) return fail(texts::kDocTooLong);
    if (count == 0 && offset != 12) continue;
    names.emplace_back(name);
    ranges.emplace_back(start, sum);
  }
  std::u16string text = TRY(word_text(doc, std::string_view(table).substr(fc_clx, lcb_clx), sum));
  return sections(query, "part", names, [&](std::size_t index) -> Result<std::string> {
    auto [start, end] = ranges[index];
    if (end < start || end > text.size()) return bad();
    return utf8(clean_word(std::u16string_view(text).substr(start, end - start)));
  });
}

Result<Json> powerpoint(std::string_view bytes, const Query& query) {
  Compound file = TRY(Compound::open(bytes));
  std::string user = TRY(file.stream("Current User"));
  std::string stream = TRY(file.stream("PowerPoint Document"));
  if (user.size() < 8) return bad();
  Rec current = TRY(record_at(user, 0));
  if (current.type != 0x0FF6 || current.body.size() < 8) return bad();
  uint32_t token = u32(user, 12);
  if (token == 0xF3D1C4DF) return fail(texts::kEncryptedPpt);
  if (token != 0xE391C05F || current.body.size() < 12) return bad();
  uint32_t edit_at = u32(user, 16);
  Rec edit = TRY(record_at(stream, edit_at));
  if (edit.type != 0x0FF5 || edit.body.size() < 20) return bad();
  uint32_t doc_ref = u32(edit.body, 16);
  std::map<uint32_t, uint32_t> persist;
  uint64_t at = edit_at;
  for (int budget = 511;;) {
    Rec e = TRY(record_at(stream, at));
    if (e.type != 0x0FF5 || e.body.size() < 16) return bad();
    Rec dir = TRY(record_at(stream, u32(e.body, 12)));
    if (dir.type != 0x1771 && dir.type != 0x1772) return bad();
    TRY(persist_offsets(dir.body, persist));
    uint32_t last = u32(e.body, 8);
    if (last == 0) break;
    if (budget-- == 0 || last >= at) return bad();
    at = last;
  }
  auto persisted = [&](uint32_t ref, uint16_t type) -> Result<Rec> {
    auto found = persist.find(ref);
    if (found == persist.end()) return bad();
    Rec r = TRY(record_at(stream, found->second));
    if (r.type != type) return bad();
    return r;
  };
  Rec document = TRY(persisted(doc_ref, 0x03E8));
  struct Slide {
    uint32_t ref;
    std::vector<Rec> atoms;
  };
  std::vector<Slide> slides;
  std::map<uint32_t, uint32_t> notes;
  std::size_t atoms = 0;
  for (const Rec& child : TRY(children(document.body))) {
    if (child.type != 0x0FF0 || (child.word != 0x000F && child.word != 0x002F)) continue;
    bool slide_list = child.word == 0x000F;
    for (const Rec& r : TRY(children(child.body))) {
      if (slide_list) {
        if (r.type == 0x03F3) {
          if (slides.size() >= kMaxSlides) return fail(texts::kTooManySlides);
          if (r.body.size() < 4) return bad();
          slides.push_back({u32(r.body, 0), {}});
        } else if ((r.type == 0x0FA0 || r.type == 0x0FA8) && !slides.empty()) {
          if (++atoms > kMaxAtoms) return fail(texts::kPptTooManyRecords);
          slides.back().atoms.push_back(r);
        }
      } else if (r.type == 0x03F3) {
        if (notes.size() >= kMaxSlides) return fail(texts::kTooManyNotes);
        if (r.body.size() < 16) return bad();
        notes[u32(r.body, 12)] = u32(r.body, 0);
      }
    }
  }
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < slides.size(); ++i) labels.push_back("Slide " + std::to_string(i + 1));
  return sections(query, "slide", labels, [&](std::size_t k) -> Result<std::string> {
    Rec slide = TRY(persisted(slides[k].ref, 0x03EE));
    std::size_t total = 0;
    Collect body{{}, {}, &total};
    for (const Rec& atom : slides[k].atoms) TRY(append_text(atom, body));
    TRY(collect_shape_text(slide, 0, body));
    uint32_t notes_ref = 0;
    for (const Rec& r : TRY(children(slide.body)))
      if (r.type == 0x03EF) {
        if (r.body.size() < 20) return bad();
        notes_ref = u32(r.body, 16);
        break;
      }
    if (auto found = notes.find(notes_ref); found != notes.end()) {
      Rec container = TRY(persisted(found->second, 0x03F0));
      Collect said{{}, {}, &total};
      TRY(collect_shape_text(container, 0, said));
      if (!said.parts.empty()) {
        body.parts.emplace_back("Speaker notes");
        for (auto& p : said.parts) body.parts.push_back(std::move(p));
      }
    }
    std::string out;
    for (std::size_t i = 0; i < body.parts.size(); ++i) {
      if (i) out += '\n';
      out += body.parts[i];
    }
    return out;
  });
}

}  // namespace tovira_app_server::attachments::document::legacy

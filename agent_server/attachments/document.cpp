#include "agent_server/attachments/document.hpp"

#include <set>

#include "agent_server/attachments/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::attachments::document {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

constexpr uint64_t kTextWindow = 131'072;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool is_archive_kind(std::string_view ext) {
  return ext == "zip" || ext == "tar" || ext == "gz" || ext == "tgz" || ext == "7z" || ext == "rar";
}

bool document_supported(std::string_view name) {
  std::string ext = extension(name);
  return is_text_kind(ext) || ext == "docx" || ext == "xlsx" || ext == "pptx" || ext == "pdf" || ext == "doc" ||
         ext == "xls" || ext == "ppt";
}

bool can_store(std::string_view name) { return document_supported(name) || is_archive_kind(extension(name)); }

Json list_page(const char* key, Json entries, const Query& query) {
  uint64_t offset = query.offset.value_or(0);
  uint64_t count = query.limit ? std::min<uint64_t>(*query.limit, 100) : 50;
  uint64_t total = entries.size();
  Json page = Json::array();
  for (uint64_t i = offset; i < total && page.size() < count; ++i) page.push_back(std::move(entries[i]));
  uint64_t end = offset > UINT64_MAX - page.size() ? UINT64_MAX : offset + page.size();
  Json out = Json::object();
  out[key] = std::move(page);
  out["total"] = total;
  out["text"] = "";
  out["truncated"] = end < total;
  if (end < total) out["nextOffset"] = end;
  return out;
}

Result<Json> member_index(const std::vector<Member>& members, const Query& query) {
  if (query.member) return fail(texts::kNoMember);
  if (query.read) return fail(texts::kNeedMember);
  Json entries = Json::array();
  for (const Member& m : members) {
    Json entry = Json::object();
    entry["name"] = m.name;
    entry["size"] = m.size;
    entry["supported"] = m.supported;
    entries.push_back(std::move(entry));
  }
  return list_page("members", std::move(entries), query);
}

Result<Json> sections(const Query& query, const char* kind, const std::vector<std::string>& names,
                      const SectionReader& read) {
  if (!query.read) {
    Json entries = Json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
      Json entry = Json::object();
      entry["number"] = i + 1;
      entry["kind"] = kind;
      entry["label"] = names[i];
      entries.push_back(std::move(entry));
    }
    return list_page("sections", std::move(entries), query);
  }
  uint64_t number = query.section.value_or(1);
  if (number == 0 || number > names.size()) return fail(texts::kNoSection);
  std::string text = TRY(read(static_cast<std::size_t>(number - 1)));
  return text_page(text, query);
}

Result<Query> Query::from(const Json& arguments) {
  if (!arguments.is_object()) return fail(texts::kBadQuery);
  static const std::set<std::string, std::less<>> kKeys = {"attachmentId", "mode",   "section",
                                                           "member",       "offset", "limit"};
  Query q;
  for (auto& [key, value] : arguments.items()) {
    if (!kKeys.contains(key)) return fail(texts::kBadQuery);
    if (value.is_null()) continue;
    if (key == "attachmentId" || key == "member" || key == "mode") {
      if (!value.is_string()) return fail(texts::kBadQuery);
      std::string text = value.get<std::string>();
      if (key == "attachmentId") q.attachment_id = std::move(text);
      if (key == "member") q.member = std::move(text);
      if (key == "mode") {
        if (text != "index" && text != "read") return fail(texts::kBadQuery);
        q.read = text == "read";
      }
      continue;
    }
    auto number = json::as_u64(value);
    if (!number) return fail(texts::kBadQuery);
    if (key == "section") q.section = number;
    if (key == "offset") q.offset = number;
    if (key == "limit") q.limit = number;
  }
  return q;
}

std::string extension(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool is_text_kind(std::string_view ext) {
  static const std::set<std::string, std::less<>> kText = {
      "txt", "md",  "markdown", "json",       "jsonl", "yaml",  "yml",       "toml",       "ini",     "conf",  "env",
      "csv", "tsv", "log",      "sql",        "sh",    "bash",  "zsh",       "py",         "go",      "rs",    "java",
      "kt",  "c",   "h",        "cc",         "cpp",   "hpp",   "cs",        "rb",         "php",     "swift", "ts",
      "tsx", "js",  "jsx",      "mjs",        "cjs",   "vue",   "css",       "scss",       "less",    "html",  "htm",
      "xml", "svg", "gradle",   "properties", "diff",  "patch", "gitignore", "dockerfile", "makefile"};
  return kText.contains(ext);
}

Result<std::string> decode_text(std::string_view bytes) {
  if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) {
    if (bytes.size() % 2 != 0) return fail(texts::kBadUtf16);
    bool little = bytes[0] == '\xFF';
    std::string out;
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
      auto unit = [&](std::size_t at) -> uint32_t {
        auto a = static_cast<unsigned char>(bytes[at]);
        auto b = static_cast<unsigned char>(bytes[at + 1]);
        return little ? (a | (b << 8)) : ((a << 8) | b);
      };
      uint32_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 2 >= bytes.size()) return fail(texts::kBadSurrogate);
        uint32_t low = unit(i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return fail(texts::kBadSurrogate);
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return fail(texts::kBadSurrogate);
      } else {
        append_utf8(out, u);
      }
    }
    return out;
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (bytes.find('\0') != std::string_view::npos) return fail(texts::kBinary);
  if (!tovira::platform::text::valid_utf8(bytes)) return fail(texts::kBadUtf8);
  return std::string(bytes);
}

Result<Json> text_page(std::string_view text, const Query& query) {
  uint64_t start = query.offset.value_or(0);
  if (start > text.size() || (start < text.size() && continuation(static_cast<unsigned char>(text[start]))))
    return fail(texts::kBadTextOffset);
  uint64_t width = std::min(query.limit.value_or(kTextWindow), kTextWindow);
  uint64_t end = start > UINT64_MAX - width ? UINT64_MAX : start + width;
  if (end >= text.size()) {
    end = text.size();
  } else {
    uint64_t back = end;
    while (back > start && continuation(static_cast<unsigned char>(text[back]))) --back;
    if (back == start) {
      back = end;
      while (back < text.size() && continuation(static_cast<unsigned char>(text[back]))) ++back;
    }
    end = back;
  }
  Json out = Json::object();
  out["text"] = std::string(text.substr(start, end - start));
  out["truncated"] = end < text.size();
  out["total"] = text.size();
  if (end < text.size()) out["nextOffset"] = end;
  return out;
}

}  // namespace tovira_app_server::attachments::document

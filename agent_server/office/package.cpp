#include "agent_server/office/package.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent_server/attachments/package.hpp"
#include "agent_server/office/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::office {

using tovira::platform::Result;

namespace {

// libzip's own text is English about its internals: a failed write says what went wrong in
// our words, a fault of the package it copies unchanged parts from as the readers say it.
std::string zip_error_text(zip_error_t* e) {
  int code = zip_error_code_zip(e);
  if (code == ZIP_ER_MEMORY) return texts::kZipWriteNoMemory;
  const char* fault = attachments::document::zip_fault(code);
  return fault ? tovira::platform::text::fill(texts::kZipWriteFailedBecause, fault) : texts::kZipWriteFailed;
}

std::string archive_error(zip_t* z) { return zip_error_text(zip_get_error(z)); }

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

Result<void> put_part(zip_t* z, const std::string& name, const std::string& bytes) {
  zip_source_t* data = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
  if (!data) return std::unexpected(archive_error(z));
  zip_int64_t index = zip_file_add(z, name.c_str(), data, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(data);
    return std::unexpected(archive_error(z));
  }
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 6) != 0 || zip_file_set_dostime(z, i, 0, 0x21, 0) != 0)
    return std::unexpected(archive_error(z));
  return {};
}

Result<std::string> write(std::string_view existing, const Parts& parts, bool fresh,
                          const std::vector<std::string>& removed) {
  zip_error_t error;
  zip_error_init(&error);
  // The buffer source of libzip 1.7 frees the data it was opened over once the archive
  // has been written into it, whatever it was told: it gets a malloc'd copy of its own.
  void* data = nullptr;
  if (!fresh && !existing.empty()) {
    data = std::malloc(existing.size());
    if (!data) return std::unexpected(std::string(texts::kZipWriteNoMemory));
    std::memcpy(data, existing.data(), existing.size());
  }
  std::unique_ptr<zip_source_t, SourceFree> source(
      zip_source_buffer_create(data, data ? existing.size() : 0, 1, &error));
  if (!source) {
    std::free(data);
    return std::unexpected(zip_error_text(&error));
  }
  // The archive takes its own reference; this one keeps the written bytes readable.
  zip_source_keep(source.get());
  zip_t* z = zip_open_from_source(source.get(), fresh ? ZIP_TRUNCATE : 0, &error);
  if (!z) {
    zip_source_free(source.get());
    return std::unexpected(zip_error_text(&error));
  }
  for (const auto& name : removed) {
    zip_int64_t index = zip_name_locate(z, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index >= 0 && zip_delete(z, static_cast<zip_uint64_t>(index)) != 0) {
      std::string text = archive_error(z);
      zip_discard(z);
      return std::unexpected(text);
    }
  }
  for (const auto& [name, bytes] : parts) {
    if (auto ok = put_part(z, name, bytes); !ok) {
      zip_discard(z);
      return std::unexpected(ok.error());
    }
  }
  if (zip_close(z) != 0) {
    std::string text = archive_error(z);
    zip_discard(z);
    return std::unexpected(text);
  }
  if (zip_source_open(source.get()) != 0) return std::unexpected(zip_error_text(zip_source_error(source.get())));
  std::string out;
  char buffer[65536];
  for (;;) {
    zip_int64_t n = zip_source_read(source.get(), buffer, sizeof buffer);
    if (n < 0) {
      zip_source_close(source.get());
      return std::unexpected(zip_error_text(zip_source_error(source.get())));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  zip_source_close(source.get());
  return out;
}

}  // namespace

std::string format_list(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      auto close = pattern.find('}', i);
      if (close != std::string_view::npos) {
        std::string_view inner = pattern.substr(i + 1, close - i - 1);
        std::size_t index = next;
        bool numeric = !inner.empty() && inner.find_first_not_of("0123456789") == std::string_view::npos;
        if (inner.empty() || numeric) {
          if (numeric)
            index = std::stoul(std::string(inner));
          else
            ++next;
          if (index < args.size()) out += args[index];
          i = close;
          continue;
        }
      }
    }
    out += pattern[i];
  }
  return out;
}

Result<std::string> new_package(const Parts& parts) { return write({}, parts, true, {}); }

Result<std::string> patch_package(std::string_view existing, const Parts& parts,
                                  const std::vector<std::string>& removed) {
  return write(existing, parts, false, removed);
}

Result<void> validate_xml_text(std::string_view text, std::size_t limit) {
  auto bad = [] { return std::unexpected(std::string(texts::kBadXmlText)); };
  if (text.size() > limit) return bad();
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return bad();
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF))
      return bad();
  }
  return {};
}

void escape_xml(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

Reference decode_reference(std::string_view name, std::string& out) {
  if (name == "lt")
    out += '<';
  else if (name == "gt")
    out += '>';
  else if (name == "amp")
    out += '&';
  else if (name == "apos")
    out += '\'';
  else if (name == "quot")
    out += '"';
  else if (!name.starts_with('#'))
    return Reference::UnknownEntity;
  else {
    bool hex = name.size() > 1 && name[1] == 'x';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return Reference::BadCharacter;
    uint32_t cp = 0;
    for (char d : digits) {
      int v = d >= '0' && d <= '9'          ? d - '0'
              : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
              : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                            : -1;
      if (v < 0) return Reference::BadCharacter;
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    }
    bool allowed = cp == 9 || cp == 10 || cp == 13 || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                   (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!allowed) return Reference::BadCharacter;
    out += tovira::platform::text::encode(char32_t(cp));
  }
  return Reference::Decoded;
}

void run_content(std::string& out, std::string_view prefix, std::string_view attributes, std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\t\n", start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) {
      out += '<';
      out += prefix;
      out += 't';
      out += attributes;
      out += R"( xml:space="preserve">)";
      escape_xml(out, piece);
      out += "</";
      out += prefix;
      out += "t>";
    }
    if (end == std::string_view::npos) break;
    out += '<';
    out += prefix;
    out += text[end] == '\t' ? "tab" : "br";
    out += attributes;
    out += "/>";
    start = end + 1;
  }
}

std::string core_properties(std::string_view title) {
  std::string out(kXmlDeclaration);
  out += R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
         R"(xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>)";
  escape_xml(out, title);
  out += "</dc:title><dc:creator>Tovira</dc:creator></cp:coreProperties>";
  return out;
}

bool extension_is(std::string_view path, std::initializer_list<std::string_view> allowed) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(allowed.begin(), allowed.end(), ext) != allowed.end();
}

}  // namespace tovira_app_server::office

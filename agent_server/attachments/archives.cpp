#include "agent_server/attachments/archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cerrno>
#include <clocale>
#include <locale.h>
#include <memory>

#include "agent_server/attachments/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::attachments::document::archives {

using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

using tovira::platform::text::has_control;

// A relative name none of whose segments, split at either slash, is "..".
bool relative_below(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  std::size_t at = 0;
  for (;;) {
    auto cut = name.find_first_of("/\\", at);
    if (name.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at) == "..") return false;
    if (cut == std::string_view::npos) return true;
    at = cut + 1;
  }
}

// Absolute names and names that climb out through ".." are never listed.
bool enclosed(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':') return false;
  return relative_below(name);
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

enum class Format { Tar, SevenZip, Rar };

const char* kind_name(Format format) {
  switch (format) {
    case Format::Tar: return "TAR";
    case Format::SevenZip: return "7z";
    case Format::Rar: return "RAR";
  }
  return "";
}

// Where a walk of libarchive stopped: opening the archive (its format is recognised from the
// first bytes), reading an entry's header, or expanding an entry's data.
enum class Step { Open, Header, Data };

// libarchive's text is English and often names its internals ("7-Zip bad CRC: 0x… should be
// 0x…"); what the user is told follows from the step that failed and the error number.
std::string archive_text(archive* a, Format format, Step step) {
  if (archive_errno(a) == ENOMEM) return texts::kArchiveNoMemory;
  // Names and headers sealed with a password are found while the directory is read. (The
  // question may be asked only once a format was chosen: before that libarchive calls
  // through an unset pointer.)
  if (step == Step::Header && archive_read_has_encrypted_entries(a) > 0) return texts::kArchiveEncrypted;
  switch (step) {
    case Step::Open: return tovira::platform::text::fill(texts::kArchiveNotRecognized, kind_name(format));
    case Step::Header: return texts::kArchiveDamaged;
    case Step::Data: return texts::kArchiveMemberUnreadable;
  }
  return texts::kArchiveDamaged;
}

// libarchive converts 7z and RAR names through the locale's character set; a C locale
// would drop every name outside ASCII, so the walk runs under UTF-8 in this thread only.
class Utf8Names {
 public:
  Utf8Names() {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8) previous_ = uselocale(utf8);
  }
  ~Utf8Names() {
    if (previous_) uselocale(previous_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_ = nullptr;
};

Result<ArchivePtr> open_archive(std::string_view bytes, Format format) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail(texts::kArchiveCannotStart);
  switch (format) {
    case Format::Tar:
      archive_read_support_format_tar(a.get());
      archive_read_support_format_gnutar(a.get());
      break;
    case Format::SevenZip: archive_read_support_format_7zip(a.get()); break;
    case Format::Rar:
      archive_read_support_format_rar(a.get());
      archive_read_support_format_rar5(a.get());
      break;
  }
  archive_read_support_filter_none(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(archive_text(a.get(), format, Step::Open));
  return a;
}

Result<std::string> read_entry(archive* a, Format format) {
  return read_expanded([&](char* buffer, std::size_t room) -> Result<std::size_t> {
    la_ssize_t n = archive_read_data(a, buffer, room);
    if (n < 0) return fail(archive_text(a, format, Step::Data));
    return static_cast<std::size_t>(n);
  });
}

std::string lossy(std::string_view s) { return tovira::platform::text::lossy_utf8(s); }

std::string entry_name(archive_entry* e) {
  const char* utf8 = archive_entry_pathname_utf8(e);
  if (utf8) return utf8;
  const char* raw = archive_entry_pathname(e);
  return lossy(raw ? raw : "");
}

struct Selected {
  uint64_t index;
  Member member;
};

// The walk of 7z and RAR: every entry counted, the safe regular files selected.
Result<std::vector<Selected>> select_entries(std::string_view bytes, Format format,
                                             std::vector<std::string>* all_names) {
  ArchivePtr a = TRY(open_archive(bytes, format));
  std::vector<Selected> out;
  uint64_t total = 0;
  archive_entry* e = nullptr;
  for (uint64_t i = 0;; ++i) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(archive_text(a.get(), format, Step::Header));
    uint64_t size =
        archive_entry_size_is_set(e) ? static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e))) : 0;
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    if (i >= kMaxEntries || total > kMaxExpanded) return fail(texts::kArchiveOverLimit);
    std::string name = entry_name(e);
    if (all_names) all_names->push_back(name);
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) || archive_entry_symlink(e)) continue;
    if (!safe_name(name)) continue;
    bool supported = !archive_entry_is_encrypted(e) && document_supported(name);
    out.push_back({i, {std::move(name), size, supported}});
  }
  return out;
}

Result<Json> read_selection(std::string_view bytes, Format format, const Query& query) {
  Utf8Names names_in_utf8;
  std::vector<std::string> names;
  auto selection = TRY(select_entries(bytes, format, &names));
  if (!query.member) {
    std::vector<Member> members;
    for (auto& s : selection) members.push_back(std::move(s.member));
    return member_index(members, query);
  }
  const Selected* chosen = nullptr;
  for (const auto& s : selection) {
    if (s.member.name != *query.member) continue;
    if (chosen) return fail(texts::kDuplicateMember);
    chosen = &s;
  }
  if (!chosen) return fail(texts::kNoMember);
  if (!chosen->member.supported) return fail(texts::kMemberUnsupported);
  if (format == Format::SevenZip) {
    std::size_t same = 0;
    for (const auto& n : names) same += n == *query.member;
    if (same != 1) return fail(texts::kDuplicateMember);
  }
  ArchivePtr a = TRY(open_archive(bytes, format));
  archive_entry* e = nullptr;
  for (uint64_t i = 0; i <= chosen->index; ++i) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return fail(texts::kNoMember);
    if (rc < ARCHIVE_WARN) return fail(archive_text(a.get(), format, Step::Header));
  }
  std::string data = TRY(read_entry(a.get(), format));
  if (format == Format::Rar && data.empty() && chosen->member.size != 0) return fail(texts::kMemberEmpty);
  if (data.size() != chosen->member.size) return fail(texts::kMemberBadSize);
  return document(chosen->member.name, data, query);
}

// Only regular files whose path is relative and made of plain names (or ".") are listed.
bool plain_path(std::string_view path) {
  if (path.empty() || path[0] == '/') return false;
  std::size_t at = 0;
  for (;;) {
    auto cut = path.find('/', at);
    std::string_view seg = path.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at);
    if (seg == "..") return false;
    if (cut == std::string_view::npos) return true;
    at = cut + 1;
  }
}

Result<Json> tar_contents(std::string_view bytes, const Query& query) {
  Utf8Names names_in_utf8;
  ArchivePtr a = TRY(open_archive(bytes, Format::Tar));
  std::vector<Member> members;
  std::optional<std::pair<std::string, std::string>> kept;
  archive_entry* e = nullptr;
  for (uint64_t i = 0;; ++i) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(archive_text(a.get(), Format::Tar, Step::Header));
    uint64_t size = static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e)));
    uint64_t offset = static_cast<uint64_t>(std::max<la_int64_t>(0, archive_read_header_position(a.get())));
    uint64_t end = offset > UINT64_MAX - size ? UINT64_MAX : offset + size;
    if (i >= kMaxEntries || end > kMaxExpanded) return fail(texts::kArchiveOverLimit);
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e)) continue;
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    if (!plain_path(name) || !tovira::platform::text::valid_utf8(name)) continue;
    bool supported = document_supported(name);
    if (query.member && *query.member == name) {
      if (kept) return fail(texts::kDuplicateMember);
      if (!supported) return fail(texts::kMemberNotReadable);
      kept.emplace(name, TRY(read_entry(a.get(), Format::Tar)));
    }
    members.push_back({std::move(name), size, supported});
  }
  if (kept) return document(kept->first, kept->second, query);
  return member_index(members, query);
}

// zlib's messages are English ("incorrect data check"); its return code and the file's
// first bytes say what happened.
std::string gzip_text(int rc, std::string_view bytes) {
  switch (rc) {
    case Z_MEM_ERROR: return texts::kArchiveNoMemory;
    case Z_BUF_ERROR: return texts::kGzipTruncated;
    case Z_DATA_ERROR: return bytes.starts_with("\x1f\x8b") ? texts::kGzipDamaged : texts::kGzipNotGzip;
    default: return texts::kGzipDamaged;
  }
}

}  // namespace

bool safe_name(std::string_view name) {
  if (name.find(':') != std::string_view::npos || has_control(name)) return false;
  return relative_below(name);
}

Result<std::string> gunzip(std::string_view bytes) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail(texts::kGzipCannotStart);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  bool ended = false;
  auto out = read_expanded([&](char* buffer, std::size_t room) -> Result<std::size_t> {
    room = std::min<std::size_t>(room, 32'768);
    for (;;) {
      if (ended) {
        // Concatenated members are one stream; trailing zero padding ends it.
        if (z.avail_in == 0) return std::size_t{0};
        inflateReset(&z);
        ended = false;
      }
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = static_cast<uInt>(room);
      int rc = inflate(&z, Z_NO_FLUSH);
      std::size_t made = room - z.avail_out;
      if (rc == Z_STREAM_END)
        ended = true;
      else if (rc != Z_OK && !(rc == Z_BUF_ERROR && made > 0))
        return fail(gzip_text(rc, bytes));
      if (made > 0) return made;
      if (!ended && z.avail_in == 0) return fail(texts::kGzipTruncated);
    }
  });
  inflateEnd(&z);
  return out;
}

Result<Json> zip(std::string_view bytes, const Query& query) {
  Zip archive = TRY(checked_zip(bytes));
  std::vector<Member> members;
  std::optional<uint64_t> chosen;
  for (uint64_t i = 0; i < archive.size(); ++i) {
    std::string name = TRY(archive.name(i));
    if (name.empty() || name.back() == '/' || name.back() == '\\' || archive.is_link(i) || !enclosed(name)) continue;
    bool supported = document_supported(name);
    if (query.member && *query.member == name) {
      if (chosen) return fail(texts::kDuplicateMember);
      chosen = i;
      if (!supported) return fail(texts::kMemberNotReadable);
    }
    members.push_back({std::move(name), TRY(archive.declared_size(i)), supported});
  }
  if (chosen) {
    std::string data = TRY(archive.read(*chosen));
    return document(*query.member, data, query);
  }
  return member_index(members, query);
}

Result<Json> tar(std::string_view bytes, const Query& query) { return tar_contents(bytes, query); }

Result<Json> gzip(std::string_view name, std::string_view bytes, const Query& query) {
  std::string data = TRY(gunzip(bytes));
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return fail(texts::kBadGzipName);
  if (extension(name) == "tgz") return tar_contents(data, query);
  std::string inner(name.substr(0, dot));
  if (extension(inner) == "tar" || (data.size() >= 262 && data.compare(257, 5, "ustar") == 0))
    return tar_contents(data, query);
  Member only{inner, data.size(), document_supported(inner)};
  if (query.member && *query.member == inner) return document(inner, data, query);
  return member_index({only}, query);
}

Result<Json> seven_zip(std::string_view bytes, const Query& query) {
  return read_selection(bytes, Format::SevenZip, query);
}

Result<Json> rar(std::string_view bytes, const Query& query) { return read_selection(bytes, Format::Rar, query); }

}  // namespace tovira_app_server::attachments::document::archives

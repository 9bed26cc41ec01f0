#include "agent_server/attachments/package.hpp"

#include <zip.h>

#include "agent_server/attachments/texts.hpp"

namespace tovira_app_server::attachments::document {

using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string zip_text(int code, std::string_view bytes = {}) {
  // libzip finds no directory at the end both in a file that is no ZIP at all and in a
  // package cut short; the local header at the start tells them apart.
  if (code == ZIP_ER_NOZIP && bytes.starts_with("PK\x03\x04")) return texts::kZipDamaged;
  const char* fault = zip_fault(code);
  return fault ? fault : texts::kZipUnreadable;
}

std::string zip_text(zip_error_t* error, std::string_view bytes = {}) {
  return zip_text(zip_error_code_zip(error), bytes);
}

std::string archive_text(zip_t* archive) { return zip_text(zip_get_error(archive)); }

}  // namespace

const char* zip_fault(int code) {
  switch (code) {
    case ZIP_ER_NOZIP: return texts::kZipNotPackage;
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
    case ZIP_ER_SEEK:
    case ZIP_ER_READ:
    case ZIP_ER_TELL: return texts::kZipDamaged;
    case ZIP_ER_MULTIDISK: return texts::kZipSplit;
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: return texts::kZipMemberDamaged;
    case ZIP_ER_COMPNOTSUPP: return texts::kZipMethod;
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return texts::kZipEncrypted;
    case ZIP_ER_NOENT: return texts::kZipNoEntry;
    case ZIP_ER_MEMORY: return texts::kZipNoMemory;
    default: return nullptr;
  }
}

Result<std::string> read_expanded(const std::function<Result<std::size_t>(char*, std::size_t)>& read) {
  // The whole allowance is reserved at once: untouched pages cost no memory, and the
  // buffer never doubles past the cap while it fills.
  std::string out;
  out.reserve(kMaxExpanded + 1);
  std::size_t got = 0;
  constexpr std::size_t kChunk = 1 << 16;
  while (got <= kMaxExpanded) {
    out.resize(std::min<std::size_t>(got + kChunk, kMaxExpanded + 1));
    std::size_t n = TRY(read(out.data() + got, out.size() - got));
    if (n == 0) break;
    got += n;
  }
  if (got > kMaxExpanded) return fail(texts::kExpandedTooLarge);
  out.resize(got);
  out.shrink_to_fit();
  return out;
}

struct Zip::State {
  zip_t* archive = nullptr;
  ~State() {
    if (archive) zip_discard(archive);
  }
};

Zip::Zip(std::unique_ptr<State> state) : state_(std::move(state)) {}
Zip::Zip(Zip&&) noexcept = default;
Zip& Zip::operator=(Zip&&) noexcept = default;
Zip::~Zip() = default;

Result<Zip> Zip::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_text(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    std::string text = zip_text(&error, bytes);
    zip_error_fini(&error);
    zip_source_free(source);
    return fail(text);
  }
  zip_error_fini(&error);
  auto state = std::make_unique<State>();
  state->archive = archive;
  return Zip(std::move(state));
}

uint64_t Zip::size() const {
  zip_int64_t n = zip_get_num_entries(state_->archive, 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Result<std::string> Zip::name(uint64_t index) const {
  const char* name = zip_get_name(state_->archive, index, ZIP_FL_ENC_GUESS);
  if (!name) return fail(archive_text(state_->archive));
  return std::string(name);
}

Result<uint64_t> Zip::declared_size(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(state_->archive, index, 0, &st) != 0) return fail(archive_text(state_->archive));
  return (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
}

bool Zip::is_link(uint64_t index) const {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(state_->archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000;
}

std::optional<uint64_t> Zip::find(std::string_view name) const {
  std::string key(name);
  zip_int64_t at = zip_name_locate(state_->archive, key.c_str(), ZIP_FL_ENC_RAW);
  if (at < 0) at = zip_name_locate(state_->archive, key.c_str(), ZIP_FL_ENC_GUESS);
  if (at < 0) return std::nullopt;
  return static_cast<uint64_t>(at);
}

Result<std::string> Zip::read(uint64_t index) const {
  zip_file_t* file = zip_fopen_index(state_->archive, index, 0);
  if (!file) return fail(archive_text(state_->archive));
  auto out = read_expanded([&](char* buffer, std::size_t room) -> Result<std::size_t> {
    zip_int64_t n = zip_fread(file, buffer, room);
    if (n < 0) return fail(zip_text(zip_file_get_error(file)));
    return static_cast<std::size_t>(n);
  });
  zip_fclose(file);
  return out;
}

Result<std::string> Zip::read(std::string_view name) const {
  auto at = find(name);
  if (!at) return fail(texts::kZipNoEntry);
  return read(*at);
}

Result<Zip> checked_zip(std::string_view bytes) {
  Zip zip = TRY(Zip::open(bytes));
  uint64_t count = zip.size();
  if (count > kMaxEntries) return fail(texts::kTooManyEntries);
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t size = TRY(zip.declared_size(i));
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    if (total > kMaxExpanded) return fail(texts::kExpandedTooLarge);
  }
  return zip;
}

}  // namespace tovira_app_server::attachments::document

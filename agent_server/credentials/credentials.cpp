#include "agent_server/credentials/credentials.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent_server/credentials/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/sqlite/stamp.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::credentials {

using tovira::platform::Result;
namespace {

namespace base64 = tovira::platform::base64;
namespace crypto = tovira::platform::crypto;
namespace pfs = tovira::platform::fs;
namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// A key file holds 65 bytes; anything far larger is not a key and is not read whole.
constexpr std::size_t kKeyFileCap = 4096;

std::unexpected<std::string> failure(const char* message) { return std::unexpected(std::string(message)); }

enum class ReadKey { Ok, Missing, Failed };

// Reads the key file without following a symbolic link in its last component, so a link
// planted in place of the key cannot redirect where the key comes from.
ReadKey read_key_file(const Path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadKey::Missing : ReadKey::Failed;
  out.clear();
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadKey::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kKeyFileCap) break;  // parse_key refuses it
  }
  ::close(fd);
  if (!text::valid_utf8(out)) return ReadKey::Failed;
  return ReadKey::Ok;
}

Result<std::string> create_key(const Path& path) {
  std::string key = crypto::random_bytes(kKeyBytes);
  if (key.size() != kKeyBytes) return failure(texts::kKeyGenerate);
  std::string content = crypto::hex(key) + "\n";
  // A temporary beside the target moved in by a link that never replaces: of two
  // writers racing to create the first key, exactly one wins and the other reads it.
  auto created = pfs::write_new(path, content, 0600);
  if (!created) return failure(texts::kKeyWrite);
  if (*created) return key;
  std::string existing;
  if (read_key_file(path, existing) != ReadKey::Ok) return failure(texts::kKeyRaceRead);
  return parse_key(existing);
}

Result<bool> probe_column(sqlite::Connection& conn, const char* table, const char* column) {
  auto has = conn.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name=?2)");
  if (!has || !has->bind(1, table) || !has->bind(2, column)) return failure(texts::kProbe);
  auto row = has->step();
  if (!row || !*row) return failure(texts::kProbe);
  if (has->i64(0) == 0) return false;
  // Fixed names from the list above, never user input.
  std::string sql =
      std::string("SELECT EXISTS(SELECT 1 FROM ") + table + " WHERE CAST(" + column + " AS TEXT) LIKE 'enc:%')";
  auto st = conn.prepare(sql);
  if (!st) return failure(texts::kProbe);
  auto found = st->step();
  if (!found || !*found) return failure(texts::kProbe);
  return st->i64(0) != 0;
}

}  // namespace

Path key_path(const Path& store) {
  Path parent = store.parent_path();
  return parent.empty() ? Path(kKeyFileName) : parent / kKeyFileName;
}

std::string key_version(const Path& store) {
  return tovira::platform::fs::state_text(tovira::platform::fs::file_state(key_path(store), true));
}

std::string store_version(const Path& store) {
  return tovira::platform::sqlite::database_version(store) + '\n' + key_version(store);
}

Result<std::string> parse_key(std::string_view value) {
  std::string_view trimmed = text::trim(value);
  if (trimmed.size() != 2 * kKeyBytes) return failure(texts::kBadKeyText);
  auto bytes = crypto::unhex(trimmed);
  if (!bytes || bytes->size() != kKeyBytes) return failure(texts::kBadKeyText);
  return std::move(*bytes);
}

namespace {

// Where the master key of `store` comes from: the variable when it is set, else the key file.
std::string key_source(const Path& store) {
  if (const char* env = std::getenv(kMasterKeyVariable)) {
    std::string_view value(env);
    if (text::valid_utf8(value) && !text::trim(value).empty()) return kMasterKeyVariable;
  }
  return key_path(store).string();
}

}  // namespace

Result<std::string> load_key(const Path& store, bool allow_create) {
  if (const char* env = std::getenv(kMasterKeyVariable)) {
    std::string_view value(env);
    if (text::valid_utf8(value) && !text::trim(value).empty()) return parse_key(value);
  }
  Path path = key_path(store);
  // Every sealed value opened needs the key: it is kept while the key file stays the same file
  // in the same state, so a new key, a file replaced or a link planted in its place is read
  // again. A state changed within its clock tick could hide a rewrite: such a key is not kept.
  if (auto state = pfs::file_state(path, false); state && pfs::settled(*state)) {
    static sqlite::ReadCache<std::string> kept(4);
    auto key = kept.get(path.native(), pfs::state_text(state), [&]() -> Result<std::string> {
      std::string content;
      if (read_key_file(path, content) != ReadKey::Ok) return failure(texts::kKeyUnreadable);
      return parse_key(content);
    });
    if (key) return key;
  }
  std::string content;
  switch (read_key_file(path, content)) {
    case ReadKey::Ok: return parse_key(content);
    case ReadKey::Missing:
      if (allow_create) return create_key(path);
      return failure(texts::kKeyUnreadable);
    case ReadKey::Failed: break;
  }
  return failure(texts::kKeyUnreadable);
}

Result<std::string> seal_credential(const Path& store, std::string_view secret, bool allow_create) {
  if (secret.empty()) return std::string();
  std::string key = TRY(load_key(store, allow_create));
  std::string nonce = crypto::random_bytes(kNonceBytes);
  if (nonce.size() != kNonceBytes) return failure(texts::kNonce);
  auto sealed = crypto::aes256gcm_seal(key, nonce, secret);
  if (!sealed) return failure(texts::kEncrypt);
  std::string payload = std::move(nonce);
  payload += *sealed;
  return std::string(kSealedPrefix) + base64::encode(payload);
}

Result<std::string> open_credential(const Path& store, std::string_view stored) {
  if (stored.empty()) return std::string();
  if (!stored.starts_with(kSealedPrefix)) {
    if (stored.starts_with("enc:")) return failure(texts::kUnsupportedVersion);
    return std::string(stored);
  }
  // Where the key was looked for is said, the key loader's own reason is not.
  auto key = load_key(store, false);
  if (!key) return std::unexpected(text::fill(texts::kKeyDamaged, {key_source(store)}));
  // A sealed value opens to the same text under the same key, and every chat message and turn
  // opens the same few again (a bot's token, a provider's key): what was opened is kept with
  // the key that opened it, and a value met under another key is opened (or refused) anew.
  static sqlite::ReadCache<std::string> opened(16);
  return opened.get(std::string(stored), *key, [&]() -> Result<std::string> {
    auto payload = base64::decode(stored.substr(kSealedPrefix.size()));
    if (!payload || payload->size() < kNonceBytes + kTagBytes) return failure(texts::kCannotOpen);
    std::string_view bytes(*payload);
    auto plain = crypto::aes256gcm_open(*key, bytes.substr(0, kNonceBytes), bytes.substr(kNonceBytes));
    if (!plain || !text::valid_utf8(*plain)) return failure(texts::kCannotOpen);
    return std::move(*plain);
  });
}

Result<bool> contains_encrypted_credentials(sqlite::Connection& conn) {
  static constexpr const char* kStores[][2] = {
      {"providers", "api_key"}, {"search_engine_configs", "api_key"}, {"plugin_configs", "value"}};
  for (const auto& store : kStores)
    if (TRY(probe_column(conn, store[0], store[1]))) return true;
  return false;
}

Result<bool> may_create_key(sqlite::Connection& conn, const Path& database) {
  if (TRY(contains_encrypted_credentials(conn))) return false;
  Path parent = database.parent_path();
  Path oauth = parent.empty() ? Path(kOAuthFileName) : parent / kOAuthFileName;
  std::error_code ec;
  auto status = std::filesystem::symlink_status(oauth, ec);
  // An unreadable directory entry counts as present: creating a key is the risky choice.
  if (ec && ec != std::errc::no_such_file_or_directory) return false;
  return !std::filesystem::exists(status);
}

}  // namespace tovira_app_server::credentials

#include "agent_server/credentials/credentials.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agent_server/credentials/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "tests/agent_server/providers/fixtures.hpp"
#include "tests/support/temp_home.hpp"
#include "platform/text/text.hpp"

namespace {

namespace credentials = tovira_app_server::credentials;
namespace texts = tovira_app_server::credentials::texts;
namespace crypto = tovira::platform::crypto;
namespace base64 = tovira::platform::base64;
namespace sqlite = tovira::platform::sqlite;
using provider_tests::EnvGuard;
using provider_tests::kKeyHex;
using provider_tests::kOtherKeyHex;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

class Sealing : public ::testing::Test {
 protected:
  std::filesystem::path store() const { return home_.path() / "tovira.db"; }
  std::filesystem::path key_file() const { return home_.path() / "secret.key"; }
  // A sealed value built by hand from a payload under kKeyHex.
  std::string sealed_by_hand(const std::string& nonce, const std::string& secret) const {
    auto key = crypto::unhex(kKeyHex).value();
    return "enc:v1:" + base64::encode(nonce + crypto::aes256gcm_seal(key, nonce, secret).value());
  }

  EnvGuard master_{"TOVIRA_MASTER_KEY", std::nullopt};
  tovira::testing::TempHome home_;
};

TEST_F(Sealing, EmptySecretsNeverTouchTheKey) {
  EXPECT_EQ(credentials::seal_credential(store(), "", true).value(), "");
  EXPECT_EQ(credentials::open_credential(store(), "").value(), "");
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(Sealing, FormatLengthAndFreshNonces) {
  auto one = credentials::seal_credential(store(), "x", true).value();
  ASSERT_TRUE(one.starts_with("enc:v1:"));
  EXPECT_EQ(one.size(), 7u + 40u);  // 29 payload bytes
  EXPECT_TRUE(one.ends_with("=") && !one.ends_with("=="));
  EXPECT_EQ(base64::decode(one.substr(7)).value().size(), 29u);

  auto a = credentials::seal_credential(store(), "sk-secret", true).value();
  auto b = credentials::seal_credential(store(), "sk-secret", true).value();
  EXPECT_NE(a, b);
  EXPECT_EQ(credentials::open_credential(store(), a).value(), "sk-secret");
  EXPECT_EQ(credentials::open_credential(store(), b).value(), "sk-secret");
}

TEST_F(Sealing, CreatedKeyFileIsPrivateLowerHexWithNewline) {
  ASSERT_TRUE(credentials::seal_credential(store(), "k", true));
  std::string content = read_all(key_file());
  ASSERT_EQ(content.size(), 65u);
  EXPECT_EQ(content.back(), '\n');
  for (char c : content.substr(0, 64)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  EXPECT_EQ(provider_tests::file_mode(key_file()), 0600u);
  // No temporary is left beside it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(home_.path())) entries += e.path().filename() != "tovira.db";
  EXPECT_EQ(entries, 1);
}

TEST_F(Sealing, MissingKeyIsNotCreatedWithoutPermission) {
  EXPECT_EQ(credentials::seal_credential(store(), "k", false).error(), texts::kKeyUnreadable);
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(Sealing, OpeningRefusesEveryMalformedValue) {
  write_file(key_file(), kKeyHex + "\n");
  const std::string nonce(12, '\x07');
  std::string good = sealed_by_hand(nonce, "abc");
  struct Case {
    std::string stored;
    std::string expected;  // the secret, or the error text
  } cases[] = {
      {"plain legacy key", "plain legacy key"},
      {"en", "en"},
      {"enc:", texts::kUnsupportedVersion},
      {"enc:v2:" + good.substr(7), texts::kUnsupportedVersion},
      {"enc:v1:", texts::kCannotOpen},
      {good.substr(0, good.find('=')), texts::kCannotOpen},  // padding dropped
      {"enc:v1:" + base64::encode(std::string(27, 'a')), texts::kCannotOpen},
      {"enc:v1:" + base64::encode(std::string(40, 'a')) + "\n", texts::kCannotOpen},
      {good, "abc"},
      {sealed_by_hand(nonce, ""), ""},  // a 28-byte payload whose tag verifies
  };
  for (const auto& c : cases) {
    auto r = credentials::open_credential(store(), c.stored);
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.stored;
  }
}

TEST_F(Sealing, AnyFlippedPayloadByteFails) {
  write_file(key_file(), kKeyHex + "\n");
  std::string payload = base64::decode(sealed_by_hand(std::string(12, 'n'), "secret").substr(7)).value();
  for (std::size_t i = 0; i < payload.size(); ++i) {
    std::string bad = payload;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_EQ(credentials::open_credential(store(), "enc:v1:" + base64::encode(bad)).error(), texts::kCannotOpen) << i;
  }
}

TEST_F(Sealing, NonUtf8PlaintextDoesNotOpen) {
  write_file(key_file(), kKeyHex + "\n");
  EXPECT_EQ(credentials::open_credential(store(), sealed_by_hand(std::string(12, 'n'), "\xff\xfe")).error(),
            texts::kCannotOpen);
}

TEST_F(Sealing, EnvironmentKeyTakesPrecedenceAndIsFinal) {
  write_file(key_file(), kKeyHex + "\n");
  std::string under_file = credentials::seal_credential(store(), "s", false).value();
  // Opened once under the file's key: another key must not find it opened.
  EXPECT_EQ(credentials::open_credential(store(), under_file).value(), "s");
  {
    EnvGuard env("TOVIRA_MASTER_KEY", "  " + kOtherKeyHex + "\t\n");
    std::string under_env = credentials::seal_credential(store(), "s", false).value();
    EXPECT_EQ(credentials::open_credential(store(), under_env).value(), "s");
    EXPECT_EQ(credentials::open_credential(store(), under_file).error(), texts::kCannotOpen);
    EXPECT_EQ(credentials::load_key(store(), false).value(), crypto::unhex(kOtherKeyHex).value());
  }
  for (std::string bad : {kKeyHex.substr(1), kKeyHex + "0", std::string(64, 'g')}) {
    EnvGuard env("TOVIRA_MASTER_KEY", bad);
    EXPECT_EQ(credentials::seal_credential(store(), "s", true).error(), texts::kBadKeyText) << bad;
    // The variable is the key, and it is what cannot be read.
    EXPECT_EQ(credentials::open_credential(store(), under_file).error(),
              tovira::platform::text::fill(texts::kKeyDamaged, "TOVIRA_MASTER_KEY"))
        << bad;
  }
  {
    EnvGuard env("TOVIRA_MASTER_KEY", "   ");
    EXPECT_EQ(credentials::open_credential(store(), under_file).value(), "s");
  }
}

TEST_F(Sealing, KeyFileForms) {
  struct Case {
    std::string content;
    bool accepted;
  } cases[] = {
      {kKeyHex + "\n", true},
      {[] {
         std::string up = kKeyHex;
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up + "\n";
       }(),
       true},
      {"  " + kKeyHex + "  \r\n", true},
      {kKeyHex.substr(2) + "\n", false},
      {kKeyHex + "00\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(key_file(), c.content);
    auto key = credentials::load_key(store(), true);
    if (c.accepted)
      EXPECT_EQ(key.value(), crypto::unhex(kKeyHex).value()) << c.content;
    else
      EXPECT_EQ(key.error(), texts::kBadKeyText) << c.content;
  }
  // An existing but invalid key file is never replaced.
  EXPECT_EQ(read_all(key_file()), "");
}

TEST_F(Sealing, SymbolicLinkInPlaceOfTheKeyIsNotFollowed) {
  write_file(home_.path() / "elsewhere", kKeyHex + "\n");
  std::filesystem::create_symlink(home_.path() / "elsewhere", key_file());
  EXPECT_EQ(credentials::load_key(store(), true).error(), texts::kKeyUnreadable);
  EXPECT_EQ(credentials::seal_credential(store(), "s", true).error(), texts::kKeyUnreadable);
}

// The key is kept between values opened only while its file stays as it was: rewritten in
// place, replaced by another file, or replaced by a link, it is read again (and the link is
// still not followed).
TEST_F(Sealing, AKeptKeyIsReadAgainOnceItsFileChanges) {
  auto settle = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); };
  write_file(key_file(), kKeyHex + "\n");
  settle();
  std::string sealed_a = credentials::seal_credential(store(), "first", false).value();
  ASSERT_EQ(credentials::open_credential(store(), sealed_a).value(), "first");
  ASSERT_EQ(credentials::open_credential(store(), sealed_a).value(), "first");

  write_file(key_file(), kOtherKeyHex + "\n");  // in place, the same size
  settle();
  EXPECT_EQ(credentials::load_key(store(), false).value(), crypto::unhex(kOtherKeyHex).value());
  EXPECT_EQ(credentials::open_credential(store(), sealed_a).error(), texts::kCannotOpen);

  // Written again with the same size and its times set back, once on the same inode and once
  // on a new file: only the change time, which no ordinary user can set, tells them apart.
  auto rewrite_keeping_times = [&](const std::string& hex, bool new_file) {
    struct stat before {};
    ASSERT_EQ(::stat(key_file().c_str(), &before), 0);
    if (new_file) std::filesystem::remove(key_file());
    write_file(key_file(), hex + "\n");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, key_file().c_str(), times, 0), 0);
    ASSERT_EQ(::chmod(key_file().c_str(), before.st_mode & 07777), 0);
    struct stat after {};
    ASSERT_EQ(::stat(key_file().c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    settle();
  };
  for (bool new_file : {false, true}) {
    rewrite_keeping_times(kKeyHex, new_file);
    EXPECT_EQ(credentials::open_credential(store(), sealed_a).value(), "first") << new_file;
    rewrite_keeping_times(kOtherKeyHex, new_file);
    EXPECT_EQ(credentials::open_credential(store(), sealed_a).error(), texts::kCannotOpen) << new_file;
  }

  write_file(home_.path() / "fresh", kKeyHex + "\n");
  std::filesystem::rename(home_.path() / "fresh", key_file());
  settle();
  EXPECT_EQ(credentials::open_credential(store(), sealed_a).value(), "first");

  std::filesystem::remove(key_file());
  write_file(home_.path() / "elsewhere", kKeyHex + "\n");
  std::filesystem::create_symlink(home_.path() / "elsewhere", key_file());
  settle();
  EXPECT_EQ(credentials::load_key(store(), false).error(), texts::kKeyUnreadable);
  // The key that cannot be read is named.
  EXPECT_EQ(credentials::open_credential(store(), sealed_a).error(),
            tovira::platform::text::fill(texts::kKeyDamaged, key_file().string()));
}

// Several processes create the first key at the same moment: one key file results and
// every value any of them sealed opens with it.
TEST_F(Sealing, ConcurrentFirstCreationEndsWithOneKey) {
  constexpr int kWriters = 6;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char go;
      if (::read(gate[0], &go, 1) < 0) ::_exit(2);  // end of file is the signal
      auto sealed = credentials::seal_credential(store(), "secret-" + std::to_string(i), true);
      if (!sealed) ::_exit(3);
      write_file(home_.path() / ("sealed-" + std::to_string(i)), *sealed);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // releases every child at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(home_.path()))
    files += !e.path().filename().string().starts_with("sealed-");
  EXPECT_EQ(files, 1);  // secret.key and no temporaries
  for (int i = 0; i < kWriters; ++i)
    EXPECT_EQ(credentials::open_credential(store(), read_all(home_.path() / ("sealed-" + std::to_string(i)))).value(),
              "secret-" + std::to_string(i));
}

TEST_F(Sealing, ProbeFindsSealedValuesInEveryStore) {
  struct Case {
    const char* setup;
    bool expected;
  } cases[] = {
      {"", false},
      {"CREATE TABLE providers (id INTEGER, name TEXT)", false},
      {"CREATE TABLE providers (api_key TEXT); INSERT INTO providers VALUES ('sk-plain'), (NULL)", false},
      {"CREATE TABLE providers (api_key TEXT); INSERT INTO providers VALUES ('enc:v1:AAAA')", true},
      {"CREATE TABLE search_engine_configs (api_key TEXT); INSERT INTO search_engine_configs VALUES ('enc:v9:x')",
       true},
      {"CREATE TABLE plugin_configs (value BLOB); INSERT INTO plugin_configs VALUES (CAST('enc:v1:x' AS BLOB))", true},
      {"CREATE TABLE plugin_configs (value TEXT); INSERT INTO plugin_configs VALUES ('plain'), (42)", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = home_.path() / ("probe-" + std::to_string(n++) + ".db");
    auto conn = sqlite::Connection::open(path, sqlite::Open::ReadWriteCreate).value();
    ASSERT_TRUE(conn.exec(c.setup)) << c.setup;
    EXPECT_EQ(credentials::contains_encrypted_credentials(conn).value(), c.expected) << c.setup;
    EXPECT_EQ(credentials::may_create_key(conn, path).value(), !c.expected) << c.setup;
  }
}

TEST_F(Sealing, OAuthFileBesideTheDatabaseForbidsANewKey) {
  auto conn = sqlite::Connection::open(store(), sqlite::Open::ReadWriteCreate).value();
  EXPECT_TRUE(credentials::may_create_key(conn, store()).value());
  write_file(home_.path() / "mcp-oauth.enc", "enc:v1:whatever");
  EXPECT_FALSE(credentials::may_create_key(conn, store()).value());
}

}  // namespace

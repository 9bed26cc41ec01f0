// The attachment store over a real directory tree: staging, the record on disk, reading
// back with ownership and digest checks, claims, and planted links.
#include "agent_server/attachments/attachments.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <csignal>
#include <thread>

#include "agent_server/attachments/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace attachments = tovira_app_server::attachments;
namespace texts = tovira_app_server::attachments::texts;
namespace json = tovira::platform::json;
using attachments::Json;
using attachments::Path;

// Reads in binary so that the result can be compared byte for byte. A file that cannot be opened
// gives an empty string, not an error, so a missing file shows up as a failed comparison in the
// caller.
std::string slurp(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type but keeps the setuid, setgid and sticky bits, so a comparison with 0700 also fails on a
// stray special bit. If lstat fails, the zeroed struct gives mode 0, which matches none of the
// expected modes.
mode_t mode_of(const Path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each test gets its own fixture object, and so its own temporary home and an empty store. The
// member order matters: store is built from root(), which reads home, so home has to be declared
// first. Inside the tests the bare name Store means this fixture, which is why the tested class is
// written attachments::Store.
class Store : public ::testing::Test {
 protected:
  Path root() const { return home.path() / "config" / "attachments" / "documents"; }
  tovira::testing::TempHome home;
  attachments::Store store{root()};

  // Checks with EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A
  // refused upload is recorded as a failure and gives a null Json.
  Json stage(const std::string& session, const std::string& name, const std::string& bytes) {
    auto staged = store.stage(session, name, bytes);
    EXPECT_TRUE(staged) << (staged ? "" : staged.error());
    return staged ? *staged : Json();
  }
  // Claims one upload with the id and token from its staging answer. The ASSERT leaves this helper
  // only; the calling test carries on after a failure here.
  void bind(const std::string& session, const Json& staged) {
    auto bound = store.bind(session, {{staged["id"].get<std::string>(), staged["claimToken"].get<std::string>()}});
    ASSERT_TRUE(bound) << bound.error();
  }
};

TEST_F(Store, StagingWritesAPrivateDirectoryWithTheOriginalAndACompactRecord) {
  // A well-formed id that was never staged is reported as missing, even before the first upload.
  EXPECT_EQ(store.original("s1", "11111111-1111-4111-8111-111111111111").error(), texts::kMissing);
  // The name mixes both kinds of separator. Everything up to the last one is dropped, whether
  // slash or backslash, which leaves "Q3 report.pdf". The content is 14 bytes long.
  Json staged = stage("s1", "dir/sub\\Q3 report.pdf", "%PDF-1.7 bytes");
  std::string id = staged["id"];
  EXPECT_TRUE(attachments::valid_id(id));
  EXPECT_EQ(staged["name"], "Q3 report.pdf");
  EXPECT_EQ(staged["size"], 14);
  EXPECT_EQ(staged["sha256"], tovira::platform::crypto::sha256_hex("%PDF-1.7 bytes"));
  std::string token = staged["claimToken"];
  EXPECT_EQ(token.size(), 32u);
  std::vector<std::string> keys;
  for (auto& [k, v] : staged.items()) keys.push_back(k);
  // The vectors compare order as well as content, so Json has to keep its keys in the order they
  // were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "size", "sha256", "claimToken"}));

  // The parent folder is checked too, since the store has to make every level it owns private and
  // not just the last one.
  EXPECT_EQ(mode_of(root().parent_path()), 0700u);
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(root() / id), 0700u);
  EXPECT_EQ(mode_of(root() / id / "original"), 0600u);
  EXPECT_EQ(slurp(root() / id / "original"), "%PDF-1.7 bytes");
  std::string record = slurp(root() / id / "record.json");
  EXPECT_EQ(record.find(' '), record.find("Q3 report") + 2);  // compact: the only blank is the name's
  Json parsed = *json::parse(record);
  std::vector<std::string> record_keys;
  for (auto& [k, v] : parsed.items()) record_keys.push_back(k);
  EXPECT_EQ(record_keys, (std::vector<std::string>{"id", "name", "size", "sha256", "createdAt", "draftSessionId",
                                                   "claimHash", "owners"}));
  EXPECT_EQ(parsed["draftSessionId"], "s1");
  // The record holds a hash of the claim token. The token itself is handed out once, in the
  // staging answer, and the search two lines down proves that it appears nowhere in the file.
  EXPECT_EQ(parsed["claimHash"], tovira::platform::crypto::sha256_hex(token));
  EXPECT_EQ(parsed["owners"], Json::array());
  EXPECT_EQ(record.find(token), std::string::npos);

  // A draft is not readable before a message claims it.
  EXPECT_EQ(store.original("s1", id).error(), texts::kNotOwned);
  // An empty session id is treated as a session that owns nothing, not as a wildcard.
  EXPECT_EQ(store.original("", id).error(), texts::kNotOwned);
  bind("s1", staged);
  auto original = store.original("s1", id);
  ASSERT_TRUE(original) << original.error();
  EXPECT_EQ(original->name, "Q3 report.pdf");
  EXPECT_EQ(original->bytes, "%PDF-1.7 bytes");
  EXPECT_EQ(store.original("s2", id).error(), texts::kNotOwned);
}

TEST_F(Store, NamesKindsAndSizesThatAreRefused) {
  struct Case {
    std::string name;
    std::size_t size;
    bool ok;
  };
  // The length limit is 512 bytes with the extension: 508 + 4 passes and 509 + 4 = 513 does not. A
  // blank stem before .txt is accepted, while a name of blanks alone is not. The bytes C2 85 are
  // the UTF-8 form of the control character U+0085, so control characters beyond ASCII are refused
  // as well. Makefile passes without an extension but noext does not. Size runs from 1 to
  // kMaxBytes inclusive.
  const std::vector<Case> cases = {
      {"a.txt", 1, true},
      {"Makefile", 1, true},
      {std::string(508, 'a') + ".txt", 1, true},
      {std::string(509, 'a') + ".txt", 1, false},
      {"  .txt", 1, true},
      {"   ", 1, false},
      {".", 1, false},
      {"..", 1, false},
      {"a/..", 1, false},
      {"a\tb.txt", 1, false},
      {"a\x01.txt", 1, false},
      {"a\xC2\x85.txt", 1, false},
      {"a.exe", 1, false},
      {"noext", 1, false},
      {"a.txt", 0, false},
      {"a.txt", attachments::kMaxBytes, true},
      {"a.txt", attachments::kMaxBytes + 1, false},
  };
  for (const auto& c : cases) {
    auto staged = store.stage("s", c.name, std::string(c.size, 'x'));
    EXPECT_EQ(staged.has_value(), c.ok) << c.name.substr(0, 20) << " " << c.size;
    // The error is read only when there is one. A case that is wrongly accepted has already been
    // reported by the check above.
    if (!c.ok && !staged) {
      EXPECT_EQ(staged.error(), texts::kRejected);
    }
  }
  // A channel original is stored whatever its kind.
  EXPECT_TRUE(store.stage_channel_original("s", "tool.exe", "MZ"));
}

// An original read once is not checked against its digest again while it stays as it was;
// changed in place, even at the same size and with its modification time set back, it is.
TEST_F(Store, AnOriginalChangedInPlaceAfterAReadIsStillReportedDamaged) {
  Json staged = stage("s", "notes.md", "hello world");
  bind("s", staged);
  std::string id = staged["id"];
  // Two reads in a row: the first has to check the digest, and the second gives the store the
  // chance to rely on that earlier check.
  ASSERT_TRUE(store.original("s", id));
  ASSERT_TRUE(store.original("s", id));
  Path original = root() / id / "original";
  struct stat before {};
  ASSERT_EQ(::stat(original.c_str(), &before), 0);
  // Opened without O_TRUNC, so the inode and the 11-byte size stay as they were. The single-byte
  // write turns "hello world" into "Jello world".
  int fd = ::open(original.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "J", 1, 0), 1);
  // Puts both times back to the nanosecond. The inode's change time cannot be set this way; the
  // kernel moves it forward on the write and again on futimens, so it is the trace of the edit
  // that stat still shows.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  EXPECT_EQ(store.original("s", id).error(), texts::kDamaged);
}

TEST_F(Store, DamagedOriginalsAndRecordsAreReportedNeverRepaired) {
  Json staged = stage("s", "notes.md", "hello world");
  bind("s", staged);
  std::string id = staged["id"];
  Path original = root() / id / "original";
  // Three replacements for the recorded 11 bytes. A shorter file (5) and one of equal length with
  // another digest are damaged; a longer one (12) is refused as a bad file instead.
  ASSERT_TRUE(tovira::platform::fs::write_atomic(original, "hello", 0600));
  EXPECT_EQ(store.original("s", id).error(), texts::kDamaged);
  ASSERT_TRUE(tovira::platform::fs::write_atomic(original, "hello worle", 0600));
  EXPECT_EQ(store.original("s", id).error(), texts::kDamaged);
  ASSERT_TRUE(tovira::platform::fs::write_atomic(original, "hello world!", 0600));
  EXPECT_EQ(store.original("s", id).error(), texts::kBadFile);
  // A link planted in place of the original is never followed.
  std::filesystem::remove(original);
  // The link's target has the right bytes, the right digest and mode 0600, so the refusal can come
  // only from the original being a link.
  Path elsewhere = home.path() / "secret";
  ASSERT_TRUE(tovira::platform::fs::write_atomic(elsewhere, "hello world", 0600));
  std::filesystem::create_symlink(elsewhere, original);
  EXPECT_EQ(store.original("s", id).error(), texts::kBadFile);

  Json other = stage("s", "b.md", "bytes");
  bind("s", other);
  std::string other_id = other["id"];
  Path record = root() / other_id / "record.json";
  Json parsed = *json::parse(slurp(record));
  // Right length and valid hex digits, but in upper case. The record itself is refused, before the
  // original's content comes into question.
  parsed["sha256"] = std::string(64, 'A');
  ASSERT_TRUE(tovira::platform::fs::write_atomic(record, json::dump(parsed), 0600));
  EXPECT_EQ(store.original("s", other_id).error(), texts::kBadRecord);
  // One byte more than 128 KiB. Blanks are not valid JSON either, yet the answer is kBadFile and
  // not kBadRecord, so the size limit applies before parsing.
  ASSERT_TRUE(tovira::platform::fs::write_atomic(record, std::string(131'073, ' '), 0600));
  EXPECT_EQ(store.original("s", other_id).error(), texts::kBadFile);

  // Permissions wider than the owner's make the store refuse to work.
  ::chmod(root().c_str(), 0750);
  // Group access on the root folder is enough to stop both reading and staging. The mode is set
  // back afterwards so that the id checks below reach their own error.
  EXPECT_EQ(store.original("s", other_id).error(), texts::kBadPermissions);
  EXPECT_EQ(store.stage("s", "c.md", "x").error(), texts::kBadPermissions);
  ::chmod(root().c_str(), 0700);
  // A digit outside hex, an id without dashes, one in braces and a relative path. Ids become
  // directory names below the root, so just the plain dashed form may pass.
  for (const char* bad : {"11111111-1111-4111-8111-11111111111G", "11111111111141118111111111111111",
                          "{11111111-1111-4111-8111-111111111111}", "../etc"})
    EXPECT_EQ(store.original("s", bad).error(), texts::kBadId) << bad;
}

TEST_F(Store, ClaimsBindTheDraftSessionOnce) {
  Json staged = stage("draft", "a.md", "a");
  std::string id = staged["id"];
  std::string token = staged["claimToken"];
  EXPECT_EQ(store.bind("", {{id, token}}).error(), texts::kBadClaims);
  // 33 claims are one too many; the same list with 32 entries is accepted further down. The limit
  // counts claims as sent, before repeated ones are merged.
  EXPECT_EQ(store.bind("draft", std::vector<attachments::Claim>(33, {id, token})).error(), texts::kBadClaims);
  // A wrong token of the right length, a token of the wrong length and the right token from
  // another session all give the same error, so the answer does not tell which part was wrong.
  EXPECT_EQ(store.bind("draft", {{id, std::string(32, '0')}}).error(), texts::kNotOwned);
  EXPECT_EQ(store.bind("draft", {{id, "short"}}).error(), texts::kNotOwned);
  EXPECT_EQ(store.bind("other", {{id, token}}).error(), texts::kNotOwned);
  // Checks come before any write: a bad second claim leaves the first unbound.
  EXPECT_FALSE(store.bind("draft", {{id, token}, {id, "bad"}}));
  EXPECT_EQ(store.original("draft", id).error(), texts::kNotOwned);
  ASSERT_TRUE(store.bind("draft", std::vector<attachments::Claim>(32, {id, token})));
  Json parsed = *json::parse(slurp(root() / id / "record.json"));
  // The 32 identical claims leave a single owner entry.
  EXPECT_EQ(parsed["owners"], Json::array({"draft"}));
  // Binding again from the session that already owns the upload succeeds, so a repeated message
  // does no harm. The token does not let a second session in, even after the first has claimed.
  EXPECT_TRUE(store.bind("draft", {{id, token}}));
  EXPECT_EQ(store.bind("other", {{id, token}}).error(), texts::kNotOwned);
  EXPECT_FALSE(std::filesystem::exists(root() / id / "record.json.tmp"));
}

TEST_F(Store, ListingPagesTheOwnedAttachmentsOldestFirstAndRevocationRemovesOrphans) {
  EXPECT_EQ(store.list("s", 0, 100)->dump(), R"({"attachments":[],"total":0})");
  EXPECT_EQ(store.list("", 0, 100).error(), texts::kBadListing);
  // The page size has to lie between 1 and 100; both neighbours of that range are refused.
  EXPECT_EQ(store.list("s", 0, 0).error(), texts::kBadListing);
  EXPECT_EQ(store.list("s", 0, 101).error(), texts::kBadListing);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Json staged = stage("s", "f" + std::to_string(i) + ".md", "x");
    bind("s", staged);
    ids.push_back(staged["id"]);
  }
  stage("s", "unclaimed.md", "x");
  // A foreign entry and a damaged record are skipped, not reported.
  std::filesystem::create_directories(root() / "not-an-id");
  Json broken = stage("s", "broken.md", "x");
  bind("s", broken);
  ASSERT_TRUE(tovira::platform::fs::write_atomic(root() / broken["id"].get<std::string>() / "record.json", "{", 0600));

  auto first = store.list("s", 0, 2);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["total"], 3);
  // Offset 0 plus 2 entries is below the total of 3, so the page names 2 as the next offset. The
  // second page reaches 2 + 1 = 3 and therefore carries no nextOffset.
  EXPECT_EQ((*first)["nextOffset"], 2);
  ASSERT_EQ((*first)["attachments"].size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : (*first)["attachments"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "size", "sha256", "createdAt", "originalRetained"}));
  auto rest = store.list("s", 2, 2);
  EXPECT_EQ((*rest)["attachments"].size(), 1u);
  EXPECT_FALSE(rest->contains("nextOffset"));
  std::vector<std::string> listed;
  for (const auto& page : {*first, *rest})
    for (const auto& a : page["attachments"]) listed.push_back(a["id"]);
  // Compared without regard to order, because uploads staged in quick succession can share a
  // creation time. The sort check below covers the order: by createdAt, then by id where the times
  // are equal.
  EXPECT_TRUE(std::is_permutation(listed.begin(), listed.end(), ids.begin(), ids.end()));
  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& a : (*store.list("s", 0, 100))["attachments"]) order.emplace_back(a["createdAt"], a["id"]);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // An offset past the end is not an error; the page is empty and still reports the total.
  EXPECT_EQ(store.list("s", 5, 10)->dump(), R"({"attachments":[],"total":3})");

  // The session "other" owns nothing here, and revoking it together with "s" still succeeds.
  ASSERT_TRUE(store.revoke_sessions({"s", "other"}));
  EXPECT_EQ((*store.list("s", 0, 100))["total"], 0);
  // Nobody can read an upload of deleted sessions any more: it does not stay on disk.
  EXPECT_FALSE(std::filesystem::exists(root() / ids[0]));
}

TEST_F(Store, RevocationKeepsAnUploadAnotherSessionStillOwns) {
  Json a = stage("s", "a.md", "a");
  bind("s", a);
  auto grant = store.grant_fork("s", "fork");
  ASSERT_TRUE(grant);
  // Without keep() the grant would be undone when it goes out of scope, and the upload would have
  // no owner left after the revocation.
  grant->keep();
  ASSERT_TRUE(store.revoke_sessions({"s"}));
  EXPECT_TRUE(store.original("fork", a["id"].get<std::string>()));
  EXPECT_EQ(store.original("s", a["id"].get<std::string>()).error(), texts::kNotOwned);
}

TEST_F(Store, AHeldBindingIsTakenBackUnlessKept) {
  Json a = stage("s", "a.md", "a");
  Json b = stage("s", "b.md", "b");
  std::vector<attachments::Claim> claims = {{a["id"], a["claimToken"]}, {b["id"], b["claimToken"]}};
  {
    auto held = store.bind_held("s", claims);
    ASSERT_TRUE(held) << held.error();
    // The binding is already in force while the guard is held, not first at keep().
    EXPECT_TRUE(store.original("s", a["id"].get<std::string>()));
    // The message was refused after its claims were bound: the guard goes without keep().
  }
  EXPECT_EQ(store.original("s", a["id"].get<std::string>()).error(), texts::kNotOwned);
  EXPECT_EQ(store.original("s", b["id"].get<std::string>()).error(), texts::kNotOwned);
  // The claims are still good for the next message.
  auto held = store.bind_held("s", claims);
  ASSERT_TRUE(held);
  held->keep();
  EXPECT_TRUE(store.original("s", b["id"].get<std::string>()));
}

TEST_F(Store, ABindingWhoseSecondSaveFailsTakesTheFirstBackWithoutWaitingOnItself) {
  Json a = stage("s", "a.md", "a");
  Json b = stage("s", "b.md", "b");
  // Freezes the second upload's directory. The first claim is saved before the second one fails,
  // so there is something to roll back.
  Path frozen = root() / b["id"].get<std::string>();
  // An immutable directory refuses the new record file even to root.
  if (std::system(("chattr +i '" + frozen.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr is not available here";
  // In a child: a rollback that waited on the binding's own lock would never end.
  pid_t pid = ::fork();
  // The child reports through its exit status: 0 means that the binding failed and the first
  // upload is unowned again. _exit skips destructors, so the child does not tear down the
  // temporary home the parent still uses.
  if (pid == 0) {
    auto held = store.bind_held("s", {{a["id"], a["claimToken"]}, {b["id"], b["claimToken"]}});
    bool owned = store.original("s", a["id"].get<std::string>()).has_value();
    ::_exit(!held && !owned ? 0 : 1);
  }
  int status = -1;
  // Polls for at most 1000 × 10 ms, about ten seconds. waitpid gives 0 while the child runs. Once
  // this loop has reaped it, the next call gives -1 and leaves status alone, so the test below
  // takes the else branch with the right status.
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the binding did not return";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The flag has to go before the fixture ends, or the temporary home could not be removed. The
  // failures above are not fatal, so this line is reached after them too.
  std::system(("chattr -i '" + frozen.string() + "'").c_str());
  // The parent's store did not take part in the binding, so this checks what the child left on
  // disk.
  EXPECT_EQ(store.original("s", a["id"].get<std::string>()).error(), texts::kNotOwned);
}

TEST_F(Store, UnclaimedUploadsAreSweptOnceTheyAreOld) {
  Json old = stage("s", "old.md", "x");
  Json owned = stage("s", "owned.md", "x");
  bind("s", owned);
  int64_t created = 0;
  {
    // The creation time is taken from the record because the staging answer does not include it.
    auto rec = json::parse(slurp(root() / old["id"].get<std::string>() / "record.json"));
    created = (*rec)["createdAt"];
  }
  // The first argument stands for the current time, so no waiting is needed. At an age of one
  // millisecond under the lifetime nothing is removed; at exactly the lifetime the upload goes.
  EXPECT_EQ(*store.sweep_unclaimed(created + attachments::kUnclaimedLifetimeMs - 1, attachments::kUnclaimedLifetimeMs),
            0u);
  EXPECT_TRUE(std::filesystem::exists(root() / old["id"].get<std::string>()));
  EXPECT_EQ(*store.sweep_unclaimed(created + attachments::kUnclaimedLifetimeMs, attachments::kUnclaimedLifetimeMs), 1u);
  EXPECT_FALSE(std::filesystem::exists(root() / old["id"].get<std::string>()));
  EXPECT_TRUE(store.original("s", owned["id"].get<std::string>()));
}

TEST_F(Store, ConcurrentOwnerChangesOfOneRecordAreNotLost) {
  Json a = stage("parent", "a.md", "a");
  bind("parent", a);
  std::string id = a["id"];
  constexpr int kForks = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kForks; ++i)
    threads.emplace_back([&, i] {
      // Every thread adds an owner to the same record. If two of them read the old list and wrote
      // it back in turn, one fork would vanish from it.
      auto grant = store.grant_fork("parent", "fork" + std::to_string(i));
      if (grant) grant->keep();
    });
  for (auto& t : threads) t.join();
  auto rec = json::parse(slurp(root() / id / "record.json"));
  ASSERT_TRUE(rec);
  // 16 forks and the parent make 17. A grant that failed in a thread shows up here as well, as a
  // lower count.
  EXPECT_EQ((*rec)["owners"].size(), static_cast<std::size_t>(kForks + 1));
}

TEST_F(Store, AForkSharesTheParentsAttachmentsOnlyWhenKept) {
  Json a = stage("parent", "a.md", "a");
  bind("parent", a);
  Json b = stage("other", "b.md", "b");
  bind("other", b);
  {
    auto grant = store.grant_fork("parent", "child");
    ASSERT_TRUE(grant) << grant.error();
    EXPECT_TRUE(store.original("child", a["id"].get<std::string>()));
    // Dropped without keep: the fork did not happen, so the child owns nothing again.
  }
  EXPECT_EQ(store.original("child", a["id"].get<std::string>()).error(), texts::kNotOwned);
  {
    auto grant = store.grant_fork("parent", "child");
    ASSERT_TRUE(grant);
    grant->keep();
  }
  EXPECT_TRUE(store.original("child", a["id"].get<std::string>()));
  // The fork takes over what the parent owns and nothing from other sessions, hence the total of 1
  // below.
  EXPECT_EQ(store.original("child", b["id"].get<std::string>()).error(), texts::kNotOwned);
  EXPECT_EQ((*store.list("child", 0, 100))["total"], 1);
}

}  // namespace

// The release history, the verified package download and the update actions, against a
// loopback release server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>

#include "desktop/updater/texts.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_home.hpp"
#include "platform/result/result.hpp"

namespace {

namespace up = tovira_desktop::updater;
namespace texts = tovira_desktop::updater::texts;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;
using tovira::testing::TempHome;
using Json = up::Json;
using Path = std::filesystem::path;

// Returns the keys in iteration order, so a comparison with its result checks the order of the
// keys as well as their names. The expected "tag", "publishedAt", "body", "url" is not
// alphabetical, so a Json type that sorted its keys would fail.
std::vector<std::string> json_keys(const Json& value) {
  std::vector<std::string> out;
  for (auto& [k, v] : value.items()) out.push_back(k);
  return out;
}

// Gives each base address its own path prefix on the one loopback server, so the route that is hit
// shows which base was used. Redirects are limited to plain HTTP and to this server's host with
// its port, which differs from run to run.
up::Settings settings_for(const LoopbackHttpServer& server) {
  up::Settings s;
  s.site_base = server.url("/downloads");
  s.api_base = server.url("/api/releases");
  s.page_base = server.url("/gh/releases");
  s.mirror_base = server.url("/mirror/releases");
  s.redirect_scheme = "http";
  s.redirect_hosts = {"127.0.0.1:" + std::to_string(server.port())};
  s.appimage = false;
  s.feed_timeout = std::chrono::milliseconds(3000);
  return s;
}

Json release_note(const std::string& tag, bool pre = false, std::string body = "notes") {
  Json r = Json::object();
  r["tag_name"] = tag;
  r["published_at"] = "2026-12-01T00:00:00Z";
  r["body"] = body;
  r["draft"] = false;
  r["prerelease"] = pre;
  return r;
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. The mask keeps the
// permission, setuid, setgid and sticky bits and drops the file type.
mode_t mode_of(const Path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The fixed clock of these tests, in milliseconds. It falls on a whole second, so dividing by 1000
// for a header in seconds loses nothing.
constexpr std::uint64_t kNow = 1'800'000'000'000ull;

TEST(UpdaterHistory, FetchesCachesAndHonoursRateLimits) {
  TempHome home;
  LoopbackHttpServer server;
  auto s = settings_for(server);
  Json list = Json::array();
  for (int i = 0; i < 10; ++i) list.push_back(release_note("v1." + std::to_string(i) + ".0", i < 3));
  list.push_back(release_note("1.2.0"));  // no "v": skipped
  // Picks the reply of the route below: 0 sends the list, 1 to 4 the failures. It is atomic
  // because a handler may read it on another thread while the test changes it.
  std::atomic<int> mode{0};
  server.route("GET", "/api/releases", [&](const RecordedRequest& r) {
    EXPECT_EQ(r.query, "per_page=10");
    if (mode == 1) return Reply::json(429, "{}").header("retry-after", "120");
    if (mode == 2)
      return Reply::json(403, "{}")
          .header("x-ratelimit-remaining", "0")
          .header("x-ratelimit-reset", std::to_string(kNow / 1000 + 1800));
    if (mode == 3) return Reply::json(403, "{}").header("x-ratelimit-remaining", "5");
    if (mode == 4) return Reply::json(200, R"({"message":"error document"})");
    return Reply::json(200, list.dump());
  });
  auto client = up::client();
  Path file = home.path() / "cfg" / "release-notes.json";

  // The same History is passed to the later calls, which is how they know the age of the notes and
  // any wait the server asked for.
  up::History cache;
  Json a = up::history(*client, s, file, cache, kNow);
  EXPECT_EQ(a["status"], "ok");
  // Eleven releases are served: v1.0.0 to v1.2.0 are prereleases and "1.2.0" lacks the "v", which
  // leaves seven, with v1.3.0 first.
  ASSERT_EQ(a["notes"].size(), 7u);
  EXPECT_EQ(a["notes"][0]["tag"], "v1.3.0");
  EXPECT_EQ(a["notes"][0]["url"], s.page_base + "/tag/v1.3.0");
  EXPECT_EQ(json_keys(a["notes"][0]), (std::vector<std::string>{"tag", "publishedAt", "body", "url"}));
  EXPECT_TRUE(std::filesystem::exists(file));  // the directory was created

  // Fresh for 15 minutes: no request.
  EXPECT_EQ(up::history(*client, s, file, cache, kNow + 5 * 60'000)["status"], "ok");
  EXPECT_EQ(server.request_count(), 1u);

  // A new process reads the file saved five minutes ago and sends nothing.
  up::History restarted;
  Json r = up::history(*client, s, file, restarted, kNow + 5 * 60'000);
  EXPECT_EQ(r["status"], "ok");
  EXPECT_EQ(r["notes"].size(), 7u);
  EXPECT_EQ(server.request_count(), 1u);

  // 429 with retry-after 120 after the cache went stale.
  mode = 1;
  // The notes were saved at kNow and stay fresh for 15 minutes, so at 16 minutes a request goes
  // out again.
  std::uint64_t later = kNow + 16 * 60'000;
  Json limited = up::history(*client, s, file, cache, later);
  EXPECT_EQ(limited["status"], "limited");
  // retry-after counts seconds and retryAt is a time in milliseconds: 120 becomes later + 120,000.
  EXPECT_EQ(limited["retryAt"], later + 120'000);
  // A limited answer still carries the seven notes fetched before.
  EXPECT_EQ(limited["notes"].size(), 7u);
  // One second later the wait still has 119 seconds to run, so the answer comes without a request
  // and the count stays at 2.
  EXPECT_EQ(up::history(*client, s, file, cache, later + 1000)["status"], "limited");
  EXPECT_EQ(server.request_count(), 2u);

  // 403 with no requests left: wait until the reset time.
  mode = 2;
  up::History other;
  // Marks the file as already read. Otherwise the notes saved in it, still fresh at kNow, would
  // answer and the 403 would not be seen.
  other.loaded = true;
  Json reset = up::history(*client, s, file, other, kNow);
  // The reset header is an absolute time in seconds, not a delay: 1,800,000,000 + 1,800 seconds,
  // times 1000, gives 1,800,001,800,000 milliseconds.
  EXPECT_EQ(reset["retryAt"], (kNow / 1000 + 1800) * 1000);

  // A 403 with requests left, or a JSON object: unavailable, nothing recorded.
  for (int m : {3, 4}) {
    mode = m;
    up::History fresh;
    fresh.loaded = true;
    Json u = up::history(*client, s, file, fresh, kNow);
    EXPECT_EQ(u["status"], "unavailable");
    EXPECT_EQ(fresh.retry_at, 0u);
    // Without a known wait the key is left out, not sent as 0.
    EXPECT_FALSE(u.contains("retryAt"));
  }
}

TEST(UpdaterHistory, CacheFileRulesAndBodyCut) {
  TempHome home;
  up::Settings s;
  Path file = home.path() / "release-notes.json";
  // A long body of multi-byte characters is cut at 100,000 characters, never inside one.
  std::string body;
  for (int i = 0; i < 150'000; ++i) body += "é";
  auto cut = up::notes(Json::array({release_note("v1.0.0", false, body)}), s);
  ASSERT_TRUE(cut);
  // "é" takes two bytes in UTF-8, so the 150,000 characters are 300,000 bytes and the 100,000 that
  // are kept are 200,000. A limit counted in bytes would give 100,000 here.
  EXPECT_EQ((*cut)[0]["body"].get<std::string>().size(), 200'000u);
  EXPECT_EQ(up::notes(Json::object(), s).error(), texts::kBadNotes);

  // A failed ASSERT leaves just this lambda: the failure is recorded, but the test goes on with
  // the file as it was.
  auto write = [&](const std::string& text) { ASSERT_TRUE(tovira::platform::fs::write_atomic(file, text)); };
  Json saved = {{"savedAt", kNow + 1000}, {"releases", Json::array({release_note("v1.0.0")})}};
  write(saved.dump());
  auto future = up::read_history(file, s, kNow);
  ASSERT_TRUE(future);
  EXPECT_EQ(future->second, 0u);  // a time in the future counts as stale
  // Valid JSON of the wrong shape, an array where an object is expected, is refused like an
  // unreadable file.
  write("[1,2]");
  EXPECT_FALSE(up::read_history(file, s, kNow));
  write(std::string(3 * 1024 * 1024, ' '));
  EXPECT_FALSE(up::read_history(file, s, kNow));

  up::History h;
  h.releases = *cut;
  h.saved_at = kNow;
  up::save_history(file, h);
  auto back = up::read_history(file, s, kNow);
  ASSERT_TRUE(back);
  // Saved and read at the same instant: a time equal to now is not in the future, so it is kept
  // and not turned into 0.
  EXPECT_EQ(back->second, kNow);
  EXPECT_EQ(back->first, *cut);
}

// A loopback server together with the package it offers. The server must be declared before
// settings, whose initializer reads its addresses and port. Tests add the routes themselves, so
// each one decides what is really sent for the package's record.
struct Release {
  LoopbackHttpServer server;
  up::Settings settings = settings_for(server);
  std::string bytes = package_bytes();
  // Builds 300,003 bytes with an ending unlike the rest, so a lost or repeated tail changes the
  // content. The length is no multiple of the piece sizes used below; pieces of 50,000 leave a
  // last one of 3.
  static std::string package_bytes() {
    std::string out(300'003, 'x');
    out.replace(300'000, 3, "end");
    return out;
  }
  // Computes digest and size from the bytes at each call. Tests of bad downloads change the reply
  // and leave this record correct.
  up::Package package() const {
    up::Package p;
    p.name = "Tovira-1.5.0-desktop-linux-x64.deb";
    p.url = server.url("/pkg");
    p.sha256 = tovira::platform::crypto::sha256_hex(bytes);
    p.size = bytes.size();
    return p;
  }
};

struct Events {
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  // The callback holds a pointer to this object, which must outlive the download. A temporary as
  // in Events().reporter() is enough, since it lives until the end of the full expression
  // containing the call. The phase is copied because a string_view does not own its text.
  up::Progress reporter() {
    return [this](std::uint64_t r, std::string_view phase) { seen.emplace_back(r, std::string(phase)); };
  }
};

TEST(UpdaterDownload, VerifiesReusesAndFallsBack) {
  TempHome home;
  Release rel;
  rel.server.route("GET", "/pkg", [&](const RecordedRequest&) {
    // Sends the body slowly, in pieces of 50,000 bytes with 40 ms between them, so that it does
    // not arrive all at once.
    Reply r = Reply::text(200, rel.bytes, "application/octet-stream");
    r.chunk_size = 50'000;
    r.chunked = false;
    r.chunk_delay = std::chrono::milliseconds(40);
    return r;
  });
  auto client = up::client();
  Path cache = home.path() / "cache";
  Path dir = cache / "updates" / "1.5.0";
  Events e;
  auto got = up::download(cache, "1.5.0", *client, rel.settings, rel.package(), e.reporter());
  ASSERT_TRUE(got) << got.error();
  const Path* path = &got->path;
  EXPECT_EQ(*path, dir / rel.package().name);
  EXPECT_EQ(*tovira::platform::fs::read_file(*path), rel.bytes);
  // All three folders, the cache itself included, must be open to their owner alone.
  for (const Path& p : {cache, cache / "updates", dir}) EXPECT_EQ(mode_of(p), 0700u) << p;
  // The first event and the last two are fixed. How many "downloading" reports lie between them
  // depends on how the bytes arrive, so the total is just given a lower bound.
  ASSERT_GE(e.seen.size(), 3u);
  EXPECT_EQ(e.seen.front(), std::make_pair(std::uint64_t{0}, std::string("downloading")));
  EXPECT_EQ(e.seen[e.seen.size() - 2], std::make_pair(std::uint64_t{rel.bytes.size()}, std::string("verifying")));
  EXPECT_EQ(e.seen.back(), std::make_pair(std::uint64_t{rel.bytes.size()}, std::string("installing")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left

  // A verified copy is reused without a request.
  Events again;
  ASSERT_TRUE(up::download(cache, "1.5.0", *client, rel.settings, rel.package(), again.reporter()));
  EXPECT_EQ(rel.server.request_count(), 1u);
  // Reuse skips "downloading" and "verifying" and reports "installing" alone.
  ASSERT_EQ(again.seen.size(), 1u);
  EXPECT_EQ(again.seen[0].second, "installing");

  // A symbolic link to a correct copy is not reused: the download replaces the link and
  // leaves its target alone.
  Path other = home.path() / "elsewhere.deb";
  ASSERT_TRUE(tovira::platform::fs::write_atomic(other, "not the package"));
  // create_symlink fails when the name is taken, so the package has to go first.
  std::filesystem::remove(*path);
  std::filesystem::create_symlink(other, *path);
  ASSERT_TRUE(up::download(cache, "1.5.0", *client, rel.settings, rel.package(), Events().reporter()));
  EXPECT_EQ(rel.server.request_count(), 2u);
  EXPECT_FALSE(std::filesystem::is_symlink(*path));
  EXPECT_EQ(*tovira::platform::fs::read_file(other), "not the package");

  // A failing first address and a working fallback.
  std::filesystem::remove_all(dir);
  up::Package fallback = rel.package();
  fallback.url = rel.server.url("/missing");
  fallback.fallback_url = rel.server.url("/pkg");
  Events fb;
  ASSERT_TRUE(up::download(cache, "1.5.0", *client, rel.settings, fallback, fb.reporter()));
  EXPECT_EQ(fb.seen.front().second, "downloading");
  fallback.fallback_url = rel.server.url("/missing");
  // Without this the copy fetched through the fallback would be reused, and neither address would
  // be tried.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(up::download(cache, "1.5.0", *client, rel.settings, fallback, Events().reporter()).error(),
            texts::kResponseMismatch);
}

TEST(UpdaterDownload, RefusesWhatDoesNotMatchTheRecord) {
  TempHome home;
  Release rel;
  // One byte more than the record says, in a reply that is otherwise a normal 200.
  rel.server.route("GET", "/wrong-length", [&](const RecordedRequest&) { return Reply::text(200, rel.bytes + "!"); });
  // The bytes are the right ones, but the status is 206: a partial reply is refused even when it
  // holds the whole package.
  rel.server.route("GET", "/partial", [&](const RecordedRequest&) { return Reply::text(206, rel.bytes); });
  rel.server.route("GET", "/chunked-long", [&](const RecordedRequest&) {
    // A chunked reply does not announce its length, so the 100,000 extra bytes come to light while
    // the body is read. That is why the expected error is a different one from "/wrong-length".
    Reply r = Reply::text(200, rel.bytes + std::string(100'000, 'y'));
    r.chunk_size = 20'000;
    return r;
  });
  rel.server.route("GET", "/chunked-short", [&](const RecordedRequest&) {
    // The reply ends normally after 1,000 of 300,003 bytes, and the shortfall is reported as a
    // failed checksum.
    Reply r = Reply::text(200, rel.bytes.substr(0, 1000));
    r.chunk_size = 500;
    return r;
  });
  std::string tampered = rel.bytes;
  // One byte differs and the length stays the same, so the digest is what catches it.
  tampered[5] = 'z';
  rel.server.route("GET", "/tampered", [&](const RecordedRequest&) { return Reply::text(200, tampered); });
  auto client = up::client();
  // The opened folder is handed to download_from, which takes it in place of a path; one folder
  // serves all the cases.
  auto folder = up::version_folder(home.path() / "cache", "1.5.0");
  ASSERT_TRUE(folder) << folder.error();
  Path dir = folder->path();
  Path target = dir / rel.package().name;
  ASSERT_TRUE(tovira::platform::fs::write_atomic(target, "old copy"));
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {{"/wrong-length", texts::kResponseMismatch},
               {"/partial", texts::kResponseMismatch},
               {"/chunked-long", texts::kPackageTooLarge},
               {"/chunked-short", texts::kChecksumFailed},
               {"/tampered", texts::kChecksumFailed}};
  for (const auto& c : cases) {
    Events e;
    auto r = up::download_from(*client, rel.settings, rel.package(), rel.server.url(c.path), *folder, e.reporter());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
    // The old file is untouched and no temporary is left.
    EXPECT_EQ(*tovira::platform::fs::read_file(target), "old copy");
    // The one entry is the old copy written above.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << c.path;
  }
  // A relative path, the root and an empty path are refused as a cache folder.
  for (const char* bad_cache : {"pkg", "/", ""})
    EXPECT_EQ(up::version_folder(bad_cache, "1.5.0").error(), texts::kBadCacheDir);
  // The version becomes one folder name below "updates". An empty one would mean "updates" itself,
  // ".." the cache above it, and "1/2" two levels.
  for (const char* bad_version : {"", "..", "1/2"})
    EXPECT_EQ(up::version_folder(home.path() / "cache", bad_version).error(), texts::kBadCacheDir);
}

TEST(UpdaterDownload, NeverFollowsALinkOnTheWayToThePackage) {
  Release rel;
  rel.server.route("GET", "/pkg", [&](const RecordedRequest&) { return Reply::text(200, rel.bytes); });
  auto client = up::client();
  // A link planted in place of each folder: the cache itself, "updates" and the version's.
  for (const char* level : {"cache", "cache/updates", "cache/updates/1.5.0"}) {
    SCOPED_TRACE(level);
    TempHome home;
    Path outside = home.path() / "workspace";
    std::filesystem::create_directories(outside);
    Path planted = home.path() / level;
    // Creates just the parents, so the link takes the place of the level under test: for
    // "cache/updates", "cache" is a real folder and "updates" the link.
    std::filesystem::create_directories(planted.parent_path());
    std::filesystem::create_directory_symlink(outside, planted);
    // The server is shared by the three rounds and the download at the end, so the count is
    // compared with its value before the call.
    std::size_t before = rel.server.request_count();
    auto got = up::download(home.path() / "cache", "1.5.0", *client, rel.settings, rel.package(), Events().reporter());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("symbolic link"), std::string::npos) << got.error();
    // The link is found before a request is sent, and the empty folder below shows that nothing
    // was written through it either.
    EXPECT_EQ(rel.server.request_count(), before);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
  }
  // Folders left wider by an earlier version are made private again.
  TempHome home;
  std::filesystem::create_directories(home.path() / "cache" / "updates");
  // Sets 0777 explicitly, because the mode given by create_directories depends on the umask.
  std::filesystem::permissions(home.path() / "cache" / "updates", std::filesystem::perms::all);
  ASSERT_TRUE(up::download(home.path() / "cache", "1.5.0", *client, rel.settings, rel.package(), Events().reporter()));
  EXPECT_EQ(mode_of(home.path() / "cache" / "updates"), 0700u);
}

TEST(UpdaterDownload, RecheckFindsAPackageChangedAfterVerification) {
  Release rel;
  rel.server.route("GET", "/pkg", [&](const RecordedRequest&) { return Reply::text(200, rel.bytes); });
  auto client = up::client();
  std::string other = rel.bytes;
  // Same length as the package, with one byte changed.
  other[7] = 'q';
  struct Case {
    const char* name;
    // Runs between the download and the recheck, in the place of another process.
    std::function<void(const Path& cache, const Path& file)> change;
    const char* error;  // nullptr: the recheck passes
  } cases[] = {
      {"untouched", [](const Path&, const Path&) {}, nullptr},
      {"renamed over with other bytes",
       [&](const Path&, const Path& file) {
         // Written beside the package and then renamed over it, so the name leads to a different
         // file. The expected error shows that this is noticed as a change of file, not as a bad
         // checksum.
         Path swap = file.parent_path() / "swap";
         ASSERT_TRUE(tovira::platform::fs::write_atomic(swap, other));
         std::filesystem::rename(swap, file);
       },
       texts::kPackageChanged},
      {"a fresh copy of the same bytes",
       [&](const Path&, const Path& file) {
         // Digest and size still match here. The refusal has to come from what the download result
         // remembers about the file it verified.
         std::filesystem::remove(file);
         ASSERT_TRUE(tovira::platform::fs::write_atomic(file, rel.bytes));
       },
       texts::kPackageChanged},
      {"a link to a correct copy",
       [&](const Path& cache, const Path& file) {
         Path copy = cache.parent_path() / "copy.deb";
         ASSERT_TRUE(tovira::platform::fs::write_atomic(copy, rel.bytes));
         std::filesystem::remove(file);
         std::filesystem::create_symlink(copy, file);
       },
       texts::kPackageChanged},
      {"rewritten in place",
       [&](const Path&, const Path& file) {
         // Opening for both reading and writing keeps the contents; output alone would truncate
         // the file. It stays the same file with the same size, so the checksum has to find the
         // new byte. The stream closes at the end of the lambda, before the recheck reads.
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(7);
         f.put('q');
       },
       texts::kChecksumFailed},
      {"version folder replaced by a folder with a correct copy",
       [&](const Path&, const Path& file) {
         // The new folder has the same name, owner-only permissions and a correct copy inside. It
         // is refused because neither it nor its file is the one that was verified.
         Path folder = file.parent_path();
         std::filesystem::rename(folder, folder.parent_path() / "old");
         std::filesystem::create_directory(folder, folder.parent_path());
         std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
         ASSERT_TRUE(tovira::platform::fs::write_atomic(file, rel.bytes));
       },
       texts::kPackageChanged},
      {"version folder replaced by a link",
       [&](const Path& cache, const Path& file) {
         // The link leads to the very folder that was verified, with the same file in it, and is
         // refused because a link now stands in the path.
         Path folder = file.parent_path();
         std::filesystem::rename(folder, cache / "old");
         std::filesystem::create_directory_symlink(cache / "old", folder);
       },
       "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // A new home for each case, so that a swapped file or folder does not reach the next one.
    Path cache = home.path() / "cache";
    auto got = up::download(cache, "1.5.0", *client, rel.settings, rel.package(), Events().reporter());
    ASSERT_TRUE(got) << got.error();
    c.change(cache, got->path);
    auto checked = up::recheck(cache, "1.5.0", rel.package(), *got);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked);
    // Searches within the message because the last case names just a part of it.
    EXPECT_NE(checked.error().message.find(c.error), std::string::npos) << checked.error();
  }
}

// Builds the context of an update action with callbacks that record what they are given. The two
// vectors are held by pointer and must outlive the context; either may be null, and its calls are
// then dropped. Settings and cache path are copied, so later changes to the originals have no
// effect. An empty answer from reveal means success.
up::Context context_for(const up::Settings& s, const Path& cache, std::vector<Json>* events,
                        std::vector<Path>* revealed) {
  up::Context c;
  c.settings = s;
  c.current = "1.4.0";
  c.cache_dir = [cache]() -> tovira::platform::Result<Path> { return cache; };
  c.emit = [events](const Json& v) {
    if (events) events->push_back(v);
  };
  c.reveal = [revealed](const Path& p) -> std::optional<std::string> {
    if (revealed) revealed->push_back(p);
    return std::nullopt;
  };
  c.now_ms = [] { return kNow; };
  return c;
}

// Publishes v1.5.0 with one AppImage on the loopback GitHub API; the package's name.
std::string serve_latest(Release& rel) {
  std::string name = up::package_names("1.5.0", {"linux-x64.AppImage", "linux-x64.deb"})[0];
  Json assets = Json::array();
  Json a = Json::object();
  a["name"] = name;
  // Taken from rel.bytes now, so a test that wants other bytes must change them before this call.
  a["digest"] = "sha256:" + tovira::platform::crypto::sha256_hex(rel.bytes);
  a["size"] = rel.bytes.size();
  // The address lies below page_base. The route for it is not added here; a test that installs has
  // to add it under the returned name.
  a["browser_download_url"] = rel.settings.page_base + "/download/v1.5.0/" + name;
  assets.push_back(a);
  Json gh = {{"tag_name", "v1.5.0"}, {"draft", false}, {"prerelease", false}, {"assets", assets}};
  // Captures the JSON by value, because the handler runs after this function has returned.
  rel.server.route("GET", "/api/releases/latest", [gh](const RecordedRequest&) { return Reply::json(200, gh.dump()); });
  return name;
}

TEST(UpdaterCommand, ActionsAnswerInTheirShapes) {
  TempHome home;
  Release rel;
  // Has to come before context_for, which copies the settings.
  rel.settings.appimage = true;
  std::string name = serve_latest(rel);
  std::promise<void> release_download;
  // A shared_future can be copied into the handler. The handler waits on it, which holds the first
  // install in the middle of its download until the promise is set.
  auto gate = release_download.get_future().share();
  rel.server.route("GET", "/gh/releases/download/v1.5.0/" + name, [&, gate](const RecordedRequest&) {
    gate.wait();
    return Reply::text(200, rel.bytes);
  });

  std::vector<Json> events;
  std::vector<Path> revealed;
  Path cache = home.path() / "cache";
  auto ctx = context_for(rel.settings, cache, &events, &revealed);
  up::Updates updates(home.path() / "release-notes.json");

  EXPECT_EQ(*up::run_action(updates, ctx, "version"), "1.4.0");
  Json prepare = *up::run_action(updates, ctx, "prepare");
  EXPECT_EQ(prepare, Json::parse(R"({"ready":false,"version":"","detail":""})"));
  // "version" and "prepare" answer without asking the server.
  EXPECT_EQ(rel.server.request_count(), 0u);
  for (const char* bad : {"Check", "", "update"})
    EXPECT_EQ(up::run_action(updates, ctx, bad).error(), texts::kUnknownAction);

  Json check = *up::run_action(updates, ctx, "check");
  // Comparing the printed text fixes the order of the keys too.
  EXPECT_EQ(check.dump(), R"({"current":"1.4.0","latest":"1.5.0","hasUpdate":true,"error":"","canInstall":true,)"
                          R"("autoPrepare":false,"installLabel":")" +
                              std::string(texts::kInstallLabel) + "\"}");

  // Two installs at once: the second answers at once, the first finishes.
  auto first = std::async(std::launch::async, [&] { return up::run_action(updates, ctx, "install"); });
  while (!updates.installing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above has seen the flag raised, and the first install cannot finish before the gate
  // opens, so this call surely meets a running one. It has to return without waiting for it, or
  // the gate would stay shut.
  auto second = up::run_action(updates, ctx, "install");
  EXPECT_EQ(second.error(), texts::kInstalling);
  release_download.set_value();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->dump(), R"({"started":true,"exitPending":false,"detail":""})");
  Path package = cache / "updates" / "1.5.0" / name;
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0], package);
  struct stat st {};
  ASSERT_EQ(::stat(package.c_str(), &st), 0);
  // The finished package is executable, but for its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(events.back(), up::progress_event(rel.bytes.size(), rel.bytes.size(), "installing"));
  EXPECT_EQ(json_keys(events.front()), (std::vector<std::string>{"received", "total", "phase"}));
  // The flag is lowered again at the end, or each later install would be refused as already
  // running.
  EXPECT_FALSE(updates.installing.load());

  // Nothing newer than the running version: no package.
  ctx.current = "1.5.0";
  // The verified 1.5.0 package still lies in the cache, but it is no newer than the running
  // version, so it is not offered.
  EXPECT_EQ(up::run_action(updates, ctx, "install").error(), texts::kNoPackage);
  Json same = *up::run_action(updates, ctx, "check");
  EXPECT_EQ(same["latest"], "1.5.0");
  EXPECT_EQ(same["hasUpdate"], false);
}

TEST(UpdaterCommand, APackageSwappedBeforeItIsShownIsRefused) {
  TempHome home;
  Release rel;
  rel.settings.appimage = true;
  std::string name = serve_latest(rel);
  rel.server.route("GET", "/gh/releases/download/v1.5.0/" + name,
                   [&](const RecordedRequest&) { return Reply::text(200, rel.bytes); });
  Path cache = home.path() / "cache";
  Path package = cache / "updates" / "1.5.0" / name;
  Path workspace_file = home.path() / "workspace" / "notes.txt";
  ASSERT_TRUE(tovira::platform::fs::create_dir_all(workspace_file.parent_path()));
  // The check further down expects 0600 on this file. An installed package gets 0700, so a mode
  // change made through the link would show there.
  ASSERT_TRUE(tovira::platform::fs::write_atomic(workspace_file, "mine"));
  std::vector<Path> revealed;
  auto ctx = context_for(rel.settings, cache, nullptr, &revealed);
  // Another process puts a link to a workspace file under the package's name once the
  // package was verified.
  ctx.emit = [&](const Json& event) {
    // "installing" is reported after the package was verified and before it is shown, which is the
    // moment for the swap. Earlier phases are passed over.
    if (event["phase"] != "installing") return;
    std::filesystem::remove(package);
    std::filesystem::create_symlink(workspace_file, package);
  };
  up::Updates updates(home.path() / "release-notes.json");
  auto answer = up::run_action(updates, ctx, "install");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), texts::kPackageChanged);
  // The refusal comes before reveal is called, so the user is not shown the replaced file.
  EXPECT_TRUE(revealed.empty());
  // The verified file got its mode through its own descriptor, never through the link.
  EXPECT_EQ(mode_of(workspace_file), 0600u);

  // Left alone, the next install downloads the package again and shows it.
  std::filesystem::remove(package);
  // Replaces the callback that makes the swap; otherwise the second install would meet the same
  // link.
  ctx.emit = [](const Json&) {};
  auto again = up::run_action(updates, ctx, "install");
  ASSERT_TRUE(again) << again.error();
  // One entry after two installs: the refused one added nothing.
  EXPECT_EQ(revealed, std::vector<Path>{package});
}

TEST(UpdaterCommand, FailedFeedsAreReportedInTheCheck) {
  TempHome home;
  LoopbackHttpServer server;
  // The server has no routes at all, so each feed fails. The null pointers drop events and
  // revealed paths.
  auto ctx = context_for(settings_for(server), home.path(), nullptr, nullptr);
  up::Updates updates(home.path() / "release-notes.json");
  Json check = *up::run_action(updates, ctx, "check");
  // With no release found, the running version stands in as the latest, and so there is no update.
  EXPECT_EQ(check["latest"], "1.4.0");
  EXPECT_EQ(check["hasUpdate"], false);
  EXPECT_EQ(check["canInstall"], false);
  EXPECT_EQ(check["error"], texts::kNoStableRelease);
  // The install passes on the feed's own error, not the "no package" answer used when nothing is
  // newer.
  EXPECT_EQ(up::run_action(updates, ctx, "install").error(), texts::kNoStableRelease);
  Json releases = *up::run_action(updates, ctx, "releases");
  // The notes are an empty array, not null, and there is no retryAt because no wait is known.
  EXPECT_EQ(releases.dump(), R"({"notes":[],"status":"unavailable"})");
}

}  // namespace

// The release updater against a loopback release server standing in for the site's
// manifest, the GitHub API and the download hosts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "desktop/updater/texts.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/crypto/crypto.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_home.hpp"
#include "platform/result/result.hpp"

namespace {

namespace up = tovira_desktop::updater;
namespace texts = tovira_desktop::updater::texts;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;
using Json = up::Json;

// Points all addresses of the updater at one loopback server. The redirect rule has to follow: the
// scheme becomes plain http and the one listed host includes the server's port, so the settings
// fit that server only.
up::Settings settings_for(const LoopbackHttpServer& server) {
  up::Settings s;
  s.site_base = server.url("/downloads");
  s.api_base = server.url("/repos/nadrel17/tovira/releases");
  s.page_base = server.url("/nadrel17/tovira/releases");
  s.mirror_base = server.url("/mirror/releases");
  s.redirect_scheme = "http";
  s.redirect_hosts = {"127.0.0.1:" + std::to_string(server.port())};
  s.appimage = false;
  s.feed_timeout = std::chrono::milliseconds(3000);
  return s;
}

// The index rests on package_names answering in the order of the suffixes passed: 0 is the deb, 1
// the AppImage. Keep the lists and the indexes of both helpers in step.
std::string deb(const std::string& v) { return up::package_names(v, {"linux-x64.deb", "linux-x64.AppImage"})[0]; }
std::string appimage(const std::string& v) { return up::package_names(v, {"linux-x64.deb", "linux-x64.AppImage"})[1]; }

// Digest and size are worked out from `bytes`, so an entry is consistent until a test breaks one
// field. The download address depends on the feed: site_base/tag/name for the manifest,
// page_base/download/tag/name for GitHub.
Json asset(const up::Settings& s, const std::string& tag, const std::string& name, const std::string& bytes,
           bool manifest, bool oss = false) {
  Json a = Json::object();
  a["name"] = name;
  a["digest"] = "sha256:" + tovira::platform::crypto::sha256_hex(bytes);
  a["size"] = bytes.size();
  a["browser_download_url"] =
      manifest ? s.site_base + "/" + tag + "/" + name : s.page_base + "/download/" + tag + "/" + name;
  // Without `oss` the key is absent, which is not the same to the updater as a key holding null.
  if (oss) a["oss_download_url"] = s.mirror_base + "/" + tag + "/" + name;
  return a;
}

// With `github` false the draft and prerelease flags are left out, as candidate needs them from
// the GitHub feed but not from the manifest.
Json release(const std::string& tag, std::vector<Json> assets, bool github = true) {
  Json r = Json::object();
  r["tag_name"] = tag;
  if (github) {
    r["draft"] = false;
    r["prerelease"] = false;
  }
  // Set before the loop so that a release without assets still carries an empty array instead of
  // lacking the key.
  r["assets"] = Json::array();
  for (auto& a : assets) r["assets"].push_back(a);
  return r;
}

// The last two rows sit on either side of the 64-bit unsigned limit: 18446744073709551615 still
// fits, one more overflows and is refused. A lone 0 is a number, but 02 is refused for its leading
// zero.
TEST(UpdaterVersion, ParsesOnlyThreePlainNumbers) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.4.0", true},
               {"0.0.0", true},
               {"1.2", false},
               {"1.2.3.4", false},
               {"1.2.3.", false},
               {"1.02.3", false},
               {"1.4.0-rc1", false},
               {"", false},
               {"a.b.c", false},
               {"18446744073709551615.0.0", true},
               {"18446744073709551616.0.0", false}};
  for (const auto& c : cases) EXPECT_EQ(up::version(c.text).has_value(), c.ok) << c.text;
  EXPECT_TRUE(up::newer("1.4.1", "1.4.0"));
  EXPECT_FALSE(up::newer("1.4.0", "1.4.0"));
  EXPECT_FALSE(up::newer("1.3.9", "1.4.0"));
  // A current version that does not parse loses to a plain one, even to 0.0.1. The other way
  // round, an offered version that does not parse, such as "v1.5.0", is not newer.
  EXPECT_TRUE(up::newer("0.0.1", "1.4.2-beta.1"));
  EXPECT_FALSE(up::newer("v1.5.0", "1.4.0"));
}

TEST(UpdaterCandidate, ChecksEveryAssetRule) {
  up::Settings s;
  s.appimage = false;
  std::string bytes = "package";
  // Manifest with a mirror address: the mirror first, GitHub as the fallback.
  auto c = up::candidate(release("v1.4.0", {asset(s, "v1.4.0", deb("1.4.0"), bytes, true, true)}, false), true, s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->version, "1.4.0");
  EXPECT_EQ(c->package.url, s.mirror_base + "/v1.4.0/" + deb("1.4.0"));
  EXPECT_EQ(c->package.fallback_url, s.page_base + "/download/v1.4.0/" + deb("1.4.0"));
  EXPECT_EQ(c->package.sha256, tovira::platform::crypto::sha256_hex(bytes));

  // A GitHub release marked as a prerelease or missing `draft` gives nothing.
  Json pre = release("v1.4.0", {asset(s, "v1.4.0", deb("1.4.0"), bytes, false)});
  pre["prerelease"] = true;
  EXPECT_FALSE(up::candidate(pre, false, s));
  Json nodraft = release("v1.4.0", {asset(s, "v1.4.0", deb("1.4.0"), bytes, false)});
  nodraft.erase("draft");
  EXPECT_FALSE(up::candidate(nodraft, false, s));

  // Upper-case digests are accepted and kept lower-case; a bad first asset of a name skips it.
  Json upper = asset(s, "v1.4.0", deb("1.4.0"), bytes, false);
  std::string d = upper["digest"];
  // Starts at 7, the length of "sha256:", so the prefix stays as it is and only the hex digits
  // change. The cast to unsigned char is needed because toupper is undefined for negative values.
  for (std::size_t i = 7; i < d.size(); ++i) d[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(d[i])));
  upper["digest"] = d;
  auto uc = up::candidate(release("v1.4.0", {upper}), false, s);
  ASSERT_TRUE(uc);
  EXPECT_EQ(uc->package.sha256, tovira::platform::crypto::sha256_hex(bytes));
  EXPECT_FALSE(uc->package.fallback_url);

  // Each row spoils one field of a sound asset. The sha512 row keeps 64 digits so that only its
  // prefix is wrong, the next is one digit short, 2147483649 is one byte over 2 GiB, and 12.0 is a
  // whole number stored as a float.
  struct Bad {
    const char* key;
    Json value;
  } bad[] = {{"digest", "sha512:" + std::string(64, 'a')},
             {"digest", "sha256:" + std::string(63, 'a')},
             {"size", 0},
             {"size", 2147483649ull},
             {"size", 12.0},
             {"browser_download_url", "https://elsewhere.example/x"}};
  for (const auto& b : bad) {
    Json broken = asset(s, "v1.4.0", deb("1.4.0"), bytes, false);
    broken[b.key] = b.value;
    Json good = asset(s, "v1.4.0", deb("1.4.0"), bytes, false);
    // The good twin has the same name and comes second. A refusal shows that the search ends at
    // the first asset of that name.
    EXPECT_FALSE(up::candidate(release("v1.4.0", {broken, good}), false, s)) << b.key << " " << b.value.dump();
  }
  Json biggest = asset(s, "v1.4.0", deb("1.4.0"), bytes, false);
  // Exactly 2 GiB, the largest size accepted: the limit is inclusive.
  biggest["size"] = 2147483648ull;
  EXPECT_TRUE(up::candidate(release("v1.4.0", {biggest}), false, s));
  Json null_oss = asset(s, "v1.4.0", deb("1.4.0"), bytes, true);
  // A null mirror address refuses the asset, while a manifest asset without the key is accepted.
  null_oss["oss_download_url"] = nullptr;
  EXPECT_FALSE(up::candidate(release("v1.4.0", {null_oss}, false), true, s));

  // The AppImage comes first when running from one, the deb package otherwise.
  Json both = release(
      "v1.4.0", {asset(s, "v1.4.0", deb("1.4.0"), bytes, false), asset(s, "v1.4.0", appimage("1.4.0"), bytes, false)});
  EXPECT_EQ(up::candidate(both, false, s)->package.name, deb("1.4.0"));
  s.appimage = true;
  EXPECT_EQ(up::candidate(both, false, s)->package.name, appimage("1.4.0"));
  // `appimage` is still true here, so this is the second choice being taken when the preferred
  // package is not in the release.
  Json only_deb = release("v1.4.0", {asset(s, "v1.4.0", deb("1.4.0"), bytes, false)});
  EXPECT_EQ(up::candidate(only_deb, false, s)->package.name, deb("1.4.0"));
}

// `server` must stay declared before `settings`: members are initialised in that order, and
// settings_for reads the server's port. A feed without a route answers 404, which is how a test
// leaves one out.
struct Feeds {
  LoopbackHttpServer server;
  up::Settings settings = settings_for(server);
  // The result has two levels: an error means no feed was usable, while a good result holding an
  // empty optional means a release was read but has no package for this machine.
  tovira::platform::Result<std::optional<up::Candidate>> latest() {
    auto client = up::client();
    EXPECT_TRUE(client);
    return up::latest(*client, settings);
  }
  void manifest(const Json& value) {
    server.route("GET", "/downloads/latest.json",
                 [value](const RecordedRequest&) { return Reply::json(200, value.dump()); });
  }
  void github(const Json& value) {
    server.route("GET", "/repos/nadrel17/tovira/releases/latest",
                 [value](const RecordedRequest&) { return Reply::json(200, value.dump()); });
  }
};

TEST(UpdaterLatest, ChoosesBetweenTheFeeds) {
  {
    Feeds f;
    f.manifest(release("v1.4.0", {asset(f.settings, "v1.4.0", deb("1.4.0"), "a", true)}, false));
    f.github(release("v1.4.0", {asset(f.settings, "v1.4.0", deb("1.4.0"), "a", false)}));
    auto c = f.latest();
    ASSERT_TRUE(c && *c);
    // At equal versions the manifest wins, which shows in the address: it lies under site_base,
    // not page_base.
    EXPECT_EQ((*c)->package.url, f.settings.site_base + "/v1.4.0/" + deb("1.4.0"));
    auto sent = f.server.requests();
    // Both feeds are asked even when the manifest has an answer, and nothing is downloaded yet.
    ASSERT_EQ(sent.size(), 2u);
    for (auto& r : sent) {
      EXPECT_EQ(r.header("accept"), "application/json");
      EXPECT_EQ(r.header("cache-control"), "no-cache");
      EXPECT_EQ(r.header("user-agent"), texts::kUserAgent);
    }
  }
  {
    Feeds f;
    f.manifest(release("v1.4.2", {asset(f.settings, "v1.4.2", deb("1.4.2"), "a", true)}, false));
    f.github(release("v1.5.0", {asset(f.settings, "v1.5.0", deb("1.5.0"), "a", false)}));
    auto c = f.latest();
    ASSERT_TRUE(c && *c);
    // The higher version wins over the preferred feed: 1.5.0 from GitHub beats 1.4.2 from the
    // manifest.
    EXPECT_EQ((*c)->version, "1.5.0");
    EXPECT_FALSE((*c)->package.fallback_url);
  }
  {
    Feeds f;  // the manifest is missing (404): the GitHub candidate
    f.github(release("v1.5.0", {asset(f.settings, "v1.5.0", deb("1.5.0"), "a", false)}));
    auto c = f.latest();
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->version, "1.5.0");
  }
  {
    Feeds f;  // tags without the "v": neither feed is usable
    f.manifest(release("1.4.0", {}, false));
    f.github(release("1.4.0", {}));
    auto c = f.latest();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), texts::kNoStableRelease);
  }
  {
    Feeds f;  // usable, but no package for this machine
    f.github(release("v1.5.0", {}));
    auto c = f.latest();
    ASSERT_TRUE(c);
    EXPECT_FALSE(*c);
  }
}

TEST(UpdaterRedirects, FollowsOnlyListedHostsAndAtMostFive) {
  Feeds f;
  Json good = release("v1.5.0", {asset(f.settings, "v1.5.0", deb("1.5.0"), "a", false)});
  f.server.route("GET", "/repos/nadrel17/tovira/releases/latest",
                 [](const RecordedRequest&) { return Reply::text(301, "").header("location", "/moved/1"); });
  for (int i = 1; i <= 6; ++i)
    f.server.route("GET", "/moved/" + std::to_string(i), [i, good](const RecordedRequest&) {
      // The chain is latest, /moved/1, /moved/2, /moved/3, /moved/4: four redirects, within the
      // limit of five.
      if (i == 4) return Reply::json(200, good.dump());
      return Reply::text(302, "").header("location", "/moved/" + std::to_string(i + 1));
    });
  auto c = f.latest();
  ASSERT_TRUE(c && *c);  // four redirects followed
  EXPECT_EQ((*c)->version, "1.5.0");

  // Same address both times, so only the last argument decides: 2 passes and 6 is over the limit.
  // The next two keep 2 and fail on the port and on the user name in the address.
  EXPECT_TRUE(up::redirect_allowed(f.settings, f.server.url("/x"), 2));
  EXPECT_FALSE(up::redirect_allowed(f.settings, f.server.url("/x"), 6));
  EXPECT_FALSE(up::redirect_allowed(f.settings, "http://127.0.0.1:1/x", 2));
  EXPECT_FALSE(up::redirect_allowed(f.settings, "http://u:p@127.0.0.1:" + std::to_string(f.server.port()) + "/x", 2));
  up::Settings real;
  EXPECT_TRUE(up::redirect_allowed(real, "https://github.com/a", 2));
  // Port 443 is the default for https, so naming it changes nothing; 8443 is another host entry. A
  // listed github.com does not cover its subdomains either.
  EXPECT_TRUE(up::redirect_allowed(real, "https://github.com:443/a", 2));
  EXPECT_FALSE(up::redirect_allowed(real, "https://github.com:8443/a", 2));
  EXPECT_FALSE(up::redirect_allowed(real, "http://github.com/a", 2));
  EXPECT_FALSE(up::redirect_allowed(real, "https://api.github.com/a", 2));

  Feeds g;  // six redirects: the sixth is refused and the feed fails
  g.server.route("GET", "/repos/nadrel17/tovira/releases/latest",
                 [](const RecordedRequest&) { return Reply::text(301, "").header("location", "/again/1"); });
  // Routes exist beyond the limit, so the chain stops because a redirect is refused and not
  // because an address is missing.
  for (int i = 1; i <= 7; ++i)
    g.server.route("GET", "/again/" + std::to_string(i), [i](const RecordedRequest&) {
      return Reply::text(302, "").header("location", "/again/" + std::to_string(i + 1));
    });
  auto none = g.latest();
  ASSERT_FALSE(none);
  // The six are latest and /again/1 to /again/5. The redirect to /again/6 is refused before any
  // request for it is sent.
  EXPECT_EQ(g.server.request_count(), 6u + 1u);  // the manifest and six addresses of the chain
}

TEST(UpdaterFeeds, BodyCapIsTwoMebibytes) {
  LoopbackHttpServer server;
  auto s = settings_for(server);
  // A digit followed by spaces is valid JSON, the number 1, at any length. The two bodies
  // therefore differ only in size: 2097152 bytes and one more.
  std::string exact(2 * 1024 * 1024, ' ');
  exact[0] = '1';
  server.route("GET", "/exact", [exact](const RecordedRequest&) { return Reply::json(200, exact); });
  server.route("GET", "/over", [exact](const RecordedRequest&) { return Reply::json(200, exact + " "); });
  auto client = up::client();
  auto ok = up::feed_request(*client, s, server.url("/exact"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(up::json_body(*ok));
  auto over = up::feed_request(*client, s, server.url("/over"));
  // The request itself succeeds for an oversized body; the error comes out of json_body. A 404
  // behaves the same way and becomes the text "HTTP 404".
  ASSERT_TRUE(over);
  EXPECT_EQ(up::json_body(*over).error(), texts::kFeedTooLarge);
  auto missing = up::feed_request(*client, s, server.url("/none"));
  EXPECT_EQ(up::json_body(*missing).error(), "HTTP 404");
}

}  // namespace

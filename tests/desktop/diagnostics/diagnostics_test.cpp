// The diagnostics report, its archive, and the provider check against fake catalogs.
#include <gtest/gtest.h>

#include "agent_server/providers/mutations.hpp"
#include "desktop/diagnostics/diagnostics.hpp"
#include "desktop/diagnostics/texts.hpp"
#include "platform/fs/fs.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace dg = tovira_desktop::diagnostics;
namespace texts = tovira_desktop::diagnostics::texts;
namespace mutations = tovira_app_server::providers::mutations;
using tovira::testing::FakeProvider;
using tovira::testing::Reply;
using tovira::testing::TempHome;
using Json = dg::Json;

Json J(const char* text) { return Json::parse(text); }

// The report picks named settings and does not dump the object, which is why the key passed in the
// second call must not show up in the text.
TEST(DiagnosticsReport, ListsTheSettingsThatMatter) {
  std::string none = dg::report("1.4.2", Json::object(), false);
  EXPECT_EQ(none, "# Tovira diagnostics\n\nVersion: 1.4.2\n" + std::string(texts::kHost) +
                      "\nKernel: embedded Kesh\nPlatform: linux x86_64\n\nProvider: not configured\n"
                      "Approval policy: auto\nBrowser extension connected: false\n");
  std::string set = dg::report("1.4.2", J(R"({"providerId":7,"profile":"bypass","apiKey":"sk-secret"})"), true);
  EXPECT_NE(set.find("Provider: #7\n"), std::string::npos);
  EXPECT_NE(set.find("Approval policy: bypass\n"), std::string::npos);
  EXPECT_NE(set.find("Browser extension connected: true\n"), std::string::npos);
  EXPECT_EQ(set.find("sk-secret"), std::string::npos);
  // A provider id must be a positive JSON integer: the string "7", zero, a negative number and 7.5
  // all read as not configured.
  for (const char* settings :
       {R"({"providerId":"7"})", R"({"providerId":0})", R"({"providerId":-3})", R"({"providerId":7.5})"})
    EXPECT_NE(dg::report("1", J(settings), false).find("Provider: not configured"), std::string::npos) << settings;
  // An unknown profile is reported as auto, the same as a missing one.
  EXPECT_NE(dg::report("1", J(R"({"profile":"never"})"), false).find("Approval policy: auto"), std::string::npos);
}

TEST(DiagnosticsArchive, OneDeflatedEntryWrittenInPlace) {
  TempHome home;
  std::string report = dg::report("1.4.2", Json::object(), false);
  auto target = home.path() / "out.zip";
  // The target already exists, so the test also covers replacing an older file.
  ASSERT_TRUE(tovira::platform::fs::write_atomic(target, "an older file"));
  ASSERT_TRUE(dg::archive(target, report));
  // Python's zipfile reads it back: one entry, Deflate, the report's bytes.
  std::string listing = tovira::testing::run_command(
      "python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); i=z.infolist(); "
      "print(len(i), i[0].filename, i[0].compress_type); sys.stdout.write(z.read(\"report.txt\").decode())' " +
      target.string());
  // 8 is the zip format's number for Deflate. Comparing the whole output also checks that the
  // report comes back unchanged.
  EXPECT_EQ(listing, "1 report.txt 8\n" + report);
  // One directory entry means the archive replaced the old file and left no temporary file beside
  // it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1);
  // A bare relative name is refused with the save path message.
  EXPECT_EQ(dg::archive("report.zip", report).error(), texts::kBadSavePath);
  // The parent directory has to exist already; saving into a missing one is an error.
  auto missing = dg::archive(home.path() / "no-such-dir" / "x.zip", report);
  EXPECT_FALSE(missing);
}

// Joins a temporary home, a fake provider server and a provider database. home is declared before
// database because the path is built from it, and members are initialized in declaration order.
struct Probe {
  TempHome home;
  FakeProvider provider;
  std::filesystem::path database = home.path() / ".tovira" / "tovira.db";
  // Saves a provider whose base URL carries the prefix, so one fake server can play a different
  // service for each. The prefix must begin with a slash, which the name drops: "/ok" is saved as
  // "pok". A null key leaves apiKey out altogether.
  int64_t add(const std::string& prefix, bool enabled = true, const char* key = "sk-probe-secret") {
    Json p = Json::object();
    p["name"] = "p" + prefix.substr(1);
    p["type"] = "openai-compatible";
    p["baseUrl"] = provider.base_url(prefix);
    if (key) p["apiKey"] = key;
    p["enabled"] = enabled;
    auto saved = mutations::save(database, p, false, false);
    EXPECT_TRUE(saved) << saved.error();
    return (*saved)["id"].get<int64_t>();
  }
  std::string check(const Json& settings) { return dg::network_check(database, settings); }
};

// The full expected answer when no HTTP status was received: the scope line followed directly by
// the verdict.
std::string scope(const std::string& rest) { return std::string(texts::kScope) + "\n" + rest; }

// Each case gets its own prefix on the fake server, so the replies set for one do not disturb
// another.
TEST(DiagnosticsNetwork, VerdictsForEachOutcome) {
  Probe p;
  int64_t ok = p.add("/ok");
  p.provider.serve_models("/ok", "chat-completions", {{"gpt-a"}, {"gpt-b"}});
  // A null model leaves the field out of the settings; other values go in as they are, including
  // the number used below.
  auto with = [&](int64_t id, Json model) {
    Json s = Json::object();
    s["providerId"] = id;
    if (!model.is_null()) s["model"] = model;
    return s;
  };
  // Drops the elapsed time, which differs on every run. The search from first + 6 starts at the
  // first digit of the status, so it finds the space after 200 and not the one after HTTP.
  auto status_and = [](const std::string& text) {
    // "Scope…\nHTTP 200 (N ms)\nverdict": the verdict and the status code.
    auto first = text.find('\n');
    auto second = text.find('\n', first + 1);
    return std::make_pair(text.substr(first + 1, text.find(' ', first + 6) - first - 1), text.substr(second + 1));
  };

  std::string pass = p.check(with(ok, "gpt-b"));
  EXPECT_EQ(pass.substr(0, std::string(texts::kScope).size() + 1), std::string(texts::kScope) + "\n");
  EXPECT_EQ(status_and(pass).first, "HTTP 200");
  EXPECT_EQ(status_and(pass).second, texts::kModelListed);
  // The model name is compared exactly, so a leading space makes it absent from the catalog. A
  // blank, missing or non-string model asks for no comparison, and the verdict just says that the
  // catalog arrived.
  EXPECT_EQ(status_and(p.check(with(ok, " gpt-b"))).second, texts::kModelAbsent);
  EXPECT_EQ(status_and(p.check(with(ok, "   "))).second, texts::kCatalogReceived);
  EXPECT_EQ(status_and(p.check(with(ok, nullptr))).second, texts::kCatalogReceived);
  EXPECT_EQ(status_and(p.check(with(ok, 5))).second, texts::kCatalogReceived);
  // The key travels only in its header and is never in the answer.
  auto sent = p.provider.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().header("authorization"), "Bearer sk-probe-secret");
  EXPECT_EQ(pass.find("sk-probe-secret"), std::string::npos);

  // 401 and 403 share a verdict, as do 404 and 405. 418 has no verdict of its own and falls in
  // with the server errors.
  struct Case {
    const char* prefix;
    int status;
    const char* verdict;
  } cases[] = {{"/s401", 401, texts::kAuth},          {"/s403", 403, texts::kAuth},
               {"/s404", 404, texts::kNoCatalog},     {"/s405", 405, texts::kNoCatalog},
               {"/s429", 429, texts::kRateLimit},     {"/s500", 500, texts::kProviderFailed},
               {"/s418", 418, texts::kProviderFailed}};
  for (const auto& c : cases) {
    int64_t id = p.add(c.prefix);
    // The error body repeats the key on purpose: the answer must not quote what the provider sent.
    p.provider.fail_models(c.prefix, c.status, R"({"error":"sk-probe-secret"})");
    std::string text = p.check(with(id, nullptr));
    EXPECT_EQ(status_and(text).first, "HTTP " + std::to_string(c.status)) << c.prefix;
    EXPECT_EQ(status_and(text).second, c.verdict) << c.prefix;
    EXPECT_EQ(text.find("sk-probe-secret"), std::string::npos);
  }

  // A redirect is reported, never followed.
  int64_t moved = p.add("/moved");
  // The redirect points to a catalog that would answer properly, so following it would change the
  // verdict and add a second request to the count.
  p.provider.reply_models("/moved", Reply::text(302, "").header("location", p.provider.base_url("/ok") + "/models"));
  std::size_t before = p.provider.requests().size();
  std::string redirect = p.check(with(moved, nullptr));
  EXPECT_EQ(status_and(redirect).first, "HTTP 302");
  EXPECT_EQ(status_and(redirect).second, texts::kRedirect);
  EXPECT_EQ(p.provider.requests().size(), before + 1);

  // Not a model list, and the 1 MiB cap.
  int64_t html = p.add("/html");
  // Despite its name, fail_models serves here to send a chosen body with status 200.
  p.provider.fail_models("/html", 200, "<html>hello</html>", "text/html");
  EXPECT_EQ(status_and(p.check(with(html, nullptr))).second, texts::kNotAList);
  std::string exact = R"({"data":[{"id":"m"}]})";
  // The JSON is 21 bytes long, so 1,048,555 spaces bring it to exactly 1,048,576. Trailing spaces
  // keep it valid JSON, which leaves the size as the one thing under test.
  exact += std::string(1024 * 1024 - exact.size(), ' ');
  int64_t at_cap = p.add("/cap");
  p.provider.fail_models("/cap", 200, exact);
  EXPECT_EQ(status_and(p.check(with(at_cap, "m"))).second, texts::kModelListed);
  int64_t over = p.add("/over");
  // One more space is still valid JSON but passes the cap, and the answer is then judged not to be
  // a list.
  p.provider.fail_models("/over", 200, exact + " ");
  EXPECT_EQ(status_and(p.check(with(over, "m"))).second, texts::kNotAList);
}

TEST(DiagnosticsNetwork, ConfigurationAndConnectionFailures) {
  Probe p;
  // Without a usable id the verdict comes back alone, with no scope line before it. A missing
  // database gives the same answer even for a valid id.
  for (const char* settings : {R"({})", R"({"providerId":"3"})", R"({"providerId":0})", R"({"providerId":-1})"})
    EXPECT_EQ(p.check(J(settings)), texts::kNoProvider) << settings;
  EXPECT_EQ(dg::network_check(std::nullopt, J(R"({"providerId":1})")), texts::kNoProvider);

  int64_t off = p.add("/off", false);
  int64_t keyless = p.add("/keyless", true, nullptr);
  // A disabled provider, one without a key and an id that was never saved share one verdict.
  for (int64_t id : {off, keyless, int64_t{999}}) {
    Json s = Json::object();
    s["providerId"] = id;
    EXPECT_EQ(p.check(s), texts::kNoResolve) << id;
  }
  // None of the checks so far may have reached the server, so this has to stay ahead of the cases
  // that do connect.
  EXPECT_TRUE(p.provider.requests().empty());

  // A port nobody listens on: a connection failure after the scope line.
  Json unreachable = Json::object();
  // Saved by hand because Probe::add would point the base URL at the running fake server.
  unreachable["name"] = "gone";
  unreachable["type"] = "openai-compatible";
  unreachable["baseUrl"] = "http://127.0.0.1:1/v1";
  unreachable["apiKey"] = "sk-x";
  int64_t gone = (*mutations::save(p.database, unreachable, false, false))["id"].get<int64_t>();
  Json s = Json::object();
  s["providerId"] = gone;
  EXPECT_EQ(p.check(s), scope(texts::kNoConnection));

  // A catalog that never answers: the time-out verdict.
  int64_t slow = p.add("/slow");
  Reply stall = Reply::text(200, "");
  // The server takes the request but holds back even the status line, so the wait can end just by
  // the time limit.
  stall.stall_before_head = true;
  p.provider.reply_models("/slow", stall);
  s["providerId"] = slow;
  // The short limit of 300 ms replaces the default one and keeps the test quick.
  EXPECT_EQ(dg::network_check(p.database, s, std::chrono::milliseconds(300)), scope(texts::kTimedOut));
}

}  // namespace

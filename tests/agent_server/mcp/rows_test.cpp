// Server rows, the configuration file, secret masking and the page's view of secrets.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/mcp/redactor.hpp"
#include "agent_server/mcp/secrets.hpp"
#include "agent_server/mcp/texts.hpp"
#include "platform/async/runtime.hpp"
#include "tests/agent_server/mcp/support.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace mcp = tovira_app_server::mcp;
namespace texts = tovira_app_server::mcp::texts;
using mcp_test::Json;

// Parses a literal that the test knows to be valid JSON; texts meant to be malformed go through
// McpFile::put instead.
Json J(const std::string& s) { return json::parse(s).value(); }

TEST(McpRows, ParseTable) {
  // An empty error means the row must be accepted; otherwise parse must fail with exactly that
  // text.
  struct Case {
    std::string row;
    std::optional<std::string> error;
  };
  // The two lengths lie on different sides of their limits: an id of 129 characters is refused, a
  // label of 160 is accepted.
  const std::string long_id(129, 'i');
  const std::string label160(160, 'l');
  // Rows come as objects or as positional arrays. The table shows that transport is
  // case-sensitive, that enabled is required, that header values must be strings and that a tab in
  // a label is refused, while an unknown key such as "extra" does no harm.
  const Case cases[] = {
      {R"({"id":"a","label":"A","transport":"stdio","enabled":true})", std::nullopt},
      {R"(["a","A","stdio",true])", std::nullopt},
      {R"(["a","A","stdio",true,"","{}","","[]","{}",false,null,"x"])", texts::kRowInvalid},
      {R"({"id":"a","label":"A","transport":"STDIO","enabled":true})", texts::kRowInvalid},
      {R"({"id":"a","label":"A","transport":"stdio"})", texts::kRowInvalid},
      {R"({"id":"a","label":"A","transport":"http","enabled":true,"oauth":{}})", texts::kRowInvalid},
      {R"({"id":"a","label":"A","transport":"http","enabled":true,"headers":{"k":1}})", texts::kRowInvalid},
      {R"({"id":"","label":"A","transport":"stdio","enabled":true})", texts::kNameInvalid},
      {R"({"id":"a","label":"A\tB","transport":"stdio","enabled":true})", texts::kNameInvalid},
      {R"({"id":")" + long_id + R"(","label":"A","transport":"stdio","enabled":true})", texts::kNameInvalid},
      {R"({"id":"a","label":")" + label160 + R"(","transport":"stdio","enabled":true,"extra":1})", std::nullopt},
  };
  for (const Case& k : cases) {
    auto parsed = mcp::Server::parse(J(k.row));
    if (k.error) {
      ASSERT_FALSE(parsed) << k.row;
      EXPECT_EQ(parsed.error(), *k.error) << k.row;
    } else {
      EXPECT_TRUE(parsed) << k.row << ": " << parsed.error();
    }
  }
  // A label of spaces only is valid, and name() then falls back to the id.
  auto blank = mcp::Server::parse(J(R"({"id":"srv","label":"  ","transport":"stdio","enabled":true})"));
  EXPECT_EQ(blank->name(), "srv");
}

TEST(McpRows, Endpoint) {
  // Spaces around the address are ignored and a query is allowed. User information, a fragment
  // (even an empty one) and other schemes get one text, while a string that is no URL at all gets
  // another.
  EXPECT_TRUE(mcp::endpoint("  https://example.com/mcp?x=1  "));
  for (const char* refused : {"https://user@example.com/", "https://example.com/#", "ftp://example.com/"})
    EXPECT_EQ(mcp::endpoint(refused).error(), texts::kAddressRefused) << refused;
  EXPECT_EQ(mcp::endpoint("word").error(), texts::kAddressInvalid);
}

TEST(McpRows, EnabledServersLeaveOutSharedNamesAndIds) {
  // Labels are compared after trimming, so "Twin" and " Twin " clash and both servers are left
  // out. The first "c" is disabled and does not count, so the second one keeps its id. The last
  // row lacks a label and is not valid.
  std::vector<Json> rows = {
      J(R"({"id":"a","label":"Twin","transport":"stdio","enabled":true})"),
      J(R"({"id":"b","label":" Twin ","transport":"stdio","enabled":true})"),
      J(R"({"id":"c","label":"C","transport":"stdio","enabled":false})"),
      J(R"({"id":"c","label":"C2","transport":"stdio","enabled":true})"),
      J(R"({"id":"d","transport":"stdio","enabled":true})"),
  };
  auto e = mcp::enabled_servers(rows);
  ASSERT_EQ(e.servers.size(), 1u);
  EXPECT_EQ(e.servers[0].first.id, "c");
  // The clash is reported once under the shared name, and the row that could not be parsed is
  // reported under "MCP".
  EXPECT_EQ(e.errors,
            (std::map<std::string, std::string>{{"MCP", texts::kRowInvalid}, {"Twin", texts::kNameDuplicate}}));
  // Key order is part of the row: a reordered row is a changed row.
  EXPECT_NE(mcp::fingerprint(J(R"({"a":1,"b":2})")), mcp::fingerprint(J(R"({"b":2,"a":1})")));
}

TEST(McpRedactor, CredentialLikeValuesOnly) {
  // Credentials are mixed with harmless values in the query, headers, arguments and environment.
  // What is masked depends on the name beside the value: "--token=" hides its value, "--name="
  // does not.
  auto server = mcp::Server::parse(J(R"({"id":"s","label":"S","transport":"http","enabled":true,
      "url":"https://h.example/averyveryverylongpath/mcp?key=qwerty&n=xyz",
      "headers":{"Authorization":"Bearer tok-123456","X-Trace":"visible-value","X-Api-Key":"k-987"},
      "args":["--token=abcdefgh","--name=short","plain-argument-value"],
      "env":{"HOME_DIR":"/home/someone","DB_PASSWORD":" pw ","SERVICE_TOKEN":"t0k3n"}})"))
                    .value();
  // The second argument is the access token. At two bytes it is shorter than values skipped
  // elsewhere, such as the query's "xyz".
  auto r = mcp::Redactor::for_server(server, std::string("ab"));
  struct Case {
    const char* in;
    const char* out;
  };
  // Longer secrets win over shorter ones inside them: "abcdefgh" begins with the access token "ab"
  // but becomes one mask, not a mask followed by "cdefgh". Matching is case-sensitive, so
  // "TOK-123456" stays.
  const Case cases[] = {
      {"Bearer tok-123456", "[REDACTED]"},  // the whole value at once, not the word and a mask
      {"token tok-123456!", "token [REDACTED]!"},
      {"q=qwerty n=xyz", "q=[REDACTED] n=xyz"},        // a 3-byte query value is kept
      {"k-987 t0k3n pw", "[REDACTED] [REDACTED] pw"},  // " pw " trims to 2 bytes
      {"visible-value /home/someone", "visible-value /home/someone"},
      {"abcdefgh short plain-argument-value", "[REDACTED] short plain-argument-value"},
      {"xxabxx", "xx[REDACTED]xx"},  // the access token, whatever its length
      {"TOK-123456", "TOK-123456"},
      {"averyveryverylongpath", "averyveryverylongpath"},
  };
  for (const Case& k : cases) EXPECT_EQ(r.text(k.in), k.out) << k.in;
  // Object keys are masked too, and the value is changed in place. Both secret keys become
  // "[REDACTED]", so they collide: one member remains, with the later value "later". Numbers and
  // null are left alone.
  Json v = J(R"({"k-987":"a","x":["t0k3n",1,null],"t0k3n":"later"})");
  r.value(v);
  EXPECT_EQ(v, J(R"({"[REDACTED]":"later","x":["[REDACTED]",1,null]})"));
  // With no credential-like value and no access token, the redactor has nothing to mask and
  // reports itself empty.
  EXPECT_TRUE(
      mcp::Redactor::for_server(mcp::Server::parse(J(R"(["s","S","stdio",true])")).value(), std::nullopt).empty());
}

TEST(McpRedactor, OneMegabyteOfOutput) {
  // One secret occurs in every line and the other in none, so the run covers hits as well as a
  // search that finds nothing.
  auto r = mcp::Redactor::of({"secret-one", "secret-two-longer"});
  std::string text;
  while (text.size() < (1u << 20)) text += "ordinary output line with numbers 12345 and secret-two-longer\n";
  auto started = std::chrono::steady_clock::now();
  std::string masked = r.text(text);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // Searching for the beginning of the secret also catches a value that was masked only in part.
  EXPECT_EQ(masked.find("secret-two"), std::string::npos);
}

TEST(McpOutput, BoundedAndResultText) {
  // Output of exactly kOutputCap bytes still counts as complete.
  auto kept = mcp::bounded(std::string(mcp::kOutputCap, 'a'), false);
  EXPECT_TRUE(kept.complete);
  // The last character takes three bytes in UTF-8 and begins one byte before the cap. Cutting at
  // the cap would split it, so the whole character goes and kOutputCap - 1 bytes remain. The error
  // flag passes through unchanged.
  auto cut = mcp::bounded(std::string(mcp::kOutputCap - 1, 'a') + "中", true);
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.text.size(), mcp::kOutputCap - 1);
  EXPECT_TRUE(cut.is_error);
  mcp::Redactor none;
  // Text parts are joined by newlines and the image is skipped; the structured content follows as
  // compact JSON on its own line.
  Json both = J(R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}],
                    "structuredContent":{"x":1}})");
  EXPECT_EQ(mcp::result_text(both, false, none).value(), "a\nb\n{\"x\":1}");
  // A result with only non-text content gives a fixed text, whereas an empty content list gives an
  // empty string. With the second argument true, the whole result comes back as JSON instead.
  EXPECT_EQ(mcp::result_text(J(R"({"content":[{"type":"image","data":"x"}]})"), false, none).value(), texts::kNonText);
  EXPECT_EQ(mcp::result_text(J(R"({"content":[]})"), false, none).value(), "");
  EXPECT_EQ(mcp::result_text(J(R"({"content":[{"type":"image","data":"x"}]})"), true, none).value(),
            R"({"content":[{"type":"image","data":"x"}]})");
}

TEST(McpNames, ModelFacingNames) {
  mcp::Redactor none;
  // Characters outside the permitted set become underscores: "do it!" turns into "do_it_". One
  // more underscore separates it from a suffix of 12 characters, which the size check below
  // counts.
  std::string n = mcp::function_name("id1", "My Server", "do it!", none);
  EXPECT_TRUE(n.starts_with("mcp__My_Server__do_it__")) << n;
  EXPECT_EQ(n.size(), std::string("mcp__My_Server__do_it__").size() + 12);
  // Replacement goes by character, not by byte: the three-character label gives three underscores,
  // though it takes nine bytes in UTF-8. With the two on either side, seven stand between "mcp"
  // and "t".
  EXPECT_EQ(mcp::function_name("i", "服务器", "t", none).substr(0, 12), "mcp_______t_");
  // Label and tool are equal here, so only the suffix can differ; the server's id therefore has a
  // part in it.
  EXPECT_NE(mcp::function_name("a", "S", "t", none), mcp::function_name("b", "S", "t", none));
  // Long labels and tool names are shortened: the two 40-character parts alone would exceed the 62
  // allowed in total.
  EXPECT_LE(mcp::function_name("i", std::string(40, 'x'), std::string(40, 'y'), none).size(), 62u);
}

TEST(McpPool, IdleExpiryEvictionReconcileAndClose) {
  namespace reuse = mcp::reuse;
  // Builds rows with ids "s" plus a number, each paired with its fingerprint. The same number
  // gives the same row and fingerprint, so a later call names the same server.
  auto servers = [](int from, int count) {
    std::vector<std::pair<mcp::Server, mcp::Fingerprint>> out;
    for (int i = from; i < from + count; ++i) {
      Json row =
          Json::object({{"id", "s" + std::to_string(i)}, {"label", "S"}, {"transport", "stdio"}, {"enabled", true}});
      out.emplace_back(mcp::Server::parse(row).value(), mcp::fingerprint(row));
    }
    return out;
  };
  reuse::Pool pool;
  // Time is passed into the pool on each visit, so the test moves hours or nanoseconds ahead
  // without sleeping.
  auto t0 = mcp::Clock::now();
  auto first = pool.slots("a", servers(0, 1), t0);
  // This copy of the slot keeps it in use after the returned list is cleared, as a running turn
  // would.
  auto slot = first[0].second;
  first.clear();
  // Still held by a turn: never expired.
  pool.slots("b", {}, t0 + reuse::kIdleLimit + std::chrono::seconds(5));
  EXPECT_FALSE(slot->is_retired());
  slot.reset();
  // Exactly the idle limit is kept; a nanosecond more is not.
  pool.slots("b", {}, t0 + reuse::kIdleLimit);
  // Idle time counts from t0, when the owner last asked for the server. The earlier visit, five
  // seconds past the limit, did not renew it, or the entry would survive the next nanosecond too.
  // Visits by another owner with no servers are enough to sweep the pool.
  EXPECT_EQ(pool.size(), 1u);
  pool.slots("b", {}, t0 + reuse::kIdleLimit + std::chrono::nanoseconds(1));
  EXPECT_EQ(pool.size(), 0u);

  // 70 held entries stay; once idle, the next visit trims to 64, oldest first.
  std::vector<std::shared_ptr<reuse::Slot>> held;
  for (int i = 0; i < 70; ++i)
    for (auto& [server, s] : pool.slots("a", servers(i, 1), t0 + std::chrono::seconds(i))) held.push_back(s);
  // The limit of 64 does not apply to entries in use, so the pool can grow beyond it while turns
  // hold them.
  EXPECT_EQ(pool.size(), 70u);
  // Weak pointers watch the entries without holding them; shared ones would keep both in use and
  // spoil the trimming below.
  std::weak_ptr<reuse::Slot> oldest = held[0], newest = held[69];
  held.clear();
  // Going from 70 to 64 removes six entries, s0 to s5. The oldest survivor, s6, was last used 74
  // seconds earlier.
  pool.slots("a", {}, t0 + std::chrono::seconds(80));
  EXPECT_EQ(pool.size(), 64u);
  EXPECT_TRUE(oldest.expired());  // retired and dropped
  EXPECT_FALSE(newest.expired());

  // A changed row retires its entries of every owner; close takes one owner's.
  auto kept = pool.slots("b", servers(100, 2), t0 + std::chrono::seconds(81));
  // Owner "c" asks for s100, which "b" holds as well, so the same server now has an entry under
  // two owners.
  auto also = pool.slots("c", servers(100, 1), t0 + std::chrono::seconds(81));
  auto changed = servers(100, 2);
  // Flipping one bit of the first fingerprint byte makes s100 look changed, while s101 keeps its
  // print.
  changed[0].second[0] ^= 1;
  std::vector<std::pair<std::string, mcp::Fingerprint>> ids;
  for (auto& [server, print] : changed) ids.emplace_back(server.id, print);
  // Reconcile is given ids and fingerprints but no owner, which is why a changed row reaches the
  // entries of both "b" and "c". Slots are retired here even though the test still holds them.
  pool.reconcile(ids);
  EXPECT_TRUE(kept[0].second->is_retired());
  EXPECT_TRUE(also[0].second->is_retired());
  EXPECT_FALSE(kept[1].second->is_retired());
  pool.close(std::string("b"));
  EXPECT_TRUE(kept[1].second->is_retired());
}

// A Config on its own, without an agent runtime. Its file lies in a subdirectory that does not
// exist at first, so the tests also cover a missing directory. rt_ and home_ are declared before
// config_ because its constructor uses both.
class McpFile : public ::testing::Test {
 protected:
  McpFile() : rt_(1, 1), config_(home_.path() / "cfg" / mcp::kFileName, rt_) {}
  ~McpFile() override { rt_.shutdown(); }
  // Writes raw text past Config and its checks, which lets a test plant content that write() would
  // refuse. Earlier content is replaced.
  void put(const std::string& text) {
    std::filesystem::create_directories(config_.path().parent_path());
    std::ofstream(config_.path()) << text;
  }
  async::Runtime rt_;
  tovira::testing::TempHome home_;
  mcp::Config config_;
};

TEST_F(McpFile, ReadRefusesWhatItCannotTrust) {
  EXPECT_TRUE(config_.read().value().empty());  // no file yet
  // The id appears twice in one object. Such a row is refused as a whole instead of one of the two
  // values being picked.
  put(R"([{"id":"a","id":"b","label":"A","transport":"stdio","enabled":true}])");
  EXPECT_EQ(config_.read().error(), texts::kRowInvalid);
  put(std::string(mcp::kMaxFileBytes + 1, ' '));
  EXPECT_EQ(config_.read().error(), texts::kFileTooLarge);
  // Two brackets plus kMaxFileBytes - 2 spaces make exactly the limit, which is still accepted;
  // the file above is one byte longer.
  std::string exact = "[]" + std::string(mcp::kMaxFileBytes - 2, ' ');
  put(exact);
  EXPECT_TRUE(config_.read());
  // The plain file has to go first, since a link cannot be created over an existing name.
  std::filesystem::remove(config_.path());
  std::filesystem::create_directory_symlink(home_.path(), config_.path());
  EXPECT_EQ(config_.read().error(), texts::kFileInvalid);
}

// The command-line layout: each entry of "mcpServers" becomes a row named after it; the
// document's faults and the count cap have their own texts; such a file is never written.
TEST_F(McpFile, CommandLineLayoutIsReadIntoRowsAndNeverWritten) {
  // The switch belongs to the Config object, so every read and write in this test uses the other
  // layout.
  config_.set_cli_format(true);
  struct Case {
    const char* name;
    std::string text;
    std::string rows;  // the rows as JSON, or empty when `error` is expected
    std::string error;
  };
  // Builds entries "s0":{} to "s64":{}, one more than allowed; the string after it stops at 64.
  // Empty entries are enough, as only the count matters.
  std::string sixty_five = R"({"mcpServers":{)";
  for (int i = 0; i < 65; ++i) sixty_five += (i ? "," : "") + std::string(R"("s)") + std::to_string(i) + R"(":{})";
  sixty_five += "}}";
  std::string sixty_four = R"({"mcpServers":{)";
  for (int i = 0; i < 64; ++i) sixty_four += (i ? "," : "") + std::string(R"("s)") + std::to_string(i) + R"(":{})";
  sixty_four += "}}";
  // A non-empty url makes the entry "http", anything else "stdio". Existing keys keep their
  // position, and missing ones are added at the end in the order id, label, transport, enabled. An
  // explicit "enabled" is respected, but the entry's own id, label and transport give way to the
  // derived values.
  const Case cases[] = {
      {"a command only", R"({"mcpServers":{"files":{"command":"npx","args":["-y","fs"]}}})",
       R"([{"command":"npx","args":["-y","fs"],"id":"files","label":"files","transport":"stdio","enabled":true}])", ""},
      {"a url, switched off",
       R"({"mcpServers":{"docs":{"url":"https://d.example/mcp","enabled":false,"headers":{"X-K":"v"}}}})",
       R"([{"url":"https://d.example/mcp","enabled":false,"headers":{"X-K":"v"},"id":"docs","label":"docs","transport":"http"}])",
       ""},
      {"an empty url is a process", R"({"mcpServers":{"e":{"url":""}}})",
       R"([{"url":"","id":"e","label":"e","transport":"stdio","enabled":true}])", ""},
      {"its own id, label and transport are replaced where they stand",
       R"({"mcpServers":{"n":{"transport":"http","id":"other","label":"x","command":"c"}}})",
       R"([{"transport":"stdio","id":"n","label":"n","command":"c","enabled":true}])", ""},
      {"no mcpServers", R"({"other":1})", "[]", ""},
      {"mcpServers null", R"({"mcpServers":null})", "[]", ""},
      {"a document that is no object", R"([1,2])", "[]", ""},
      {"mcpServers not an object", R"({"mcpServers":[]})", "", texts::kRowInvalid},
      {"an entry that is no object", R"({"mcpServers":{"a":{},"b":7}})", "", texts::kRowInvalid},
      {"not JSON", R"({"mcpServers":)", "", texts::kCliInvalid},
      {"a key given twice", R"({"mcpServers":{"a":{}},"mcpServers":{}})", "", texts::kCliInvalid},
      {"65 servers", sixty_five, "", texts::kTooManyServers},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    put(k.text);
    auto rows = config_.read();
    if (!k.error.empty()) {
      // The word "rows" stands in when the read unexpectedly succeeds, so the check fails with a
      // readable message instead of asking a good result for its error.
      EXPECT_EQ(rows ? std::string("rows") : rows.error(), k.error);
      continue;
    }
    ASSERT_TRUE(rows) << rows.error();
    // Comparing the dumped text makes key order count, and that order also enters a row's
    // fingerprint.
    EXPECT_EQ(json::dump(Json(*rows)), json::dump(J(k.rows)));
  }
  put(sixty_four);
  ASSERT_TRUE(config_.read());
  EXPECT_EQ(config_.read()->size(), 64u);
  // Every row read this way is a valid server row for the mount.
  auto all = config_.read().value();
  // These entries were empty objects, so a row without a command still parses.
  for (const Json& row : all) EXPECT_TRUE(mcp::Server::parse(row)) << row.dump();
  // The file belongs to the other client: a write leaves it as it is.
  std::string before = mcp_test::read_file(config_.path());
  EXPECT_EQ(config_.write(Json::array()).error(), texts::kSaveFailed);
  EXPECT_EQ(mcp_test::read_file(config_.path()), before);
  // The size rules of the file hold in this layout too.
  put(std::string(mcp::kMaxFileBytes + 1, ' '));
  // The content is only spaces and no JSON either, yet the size text is reported: size is judged
  // before the document.
  EXPECT_EQ(config_.read().error(), texts::kFileTooLarge);
}

TEST_F(McpFile, WriteChecksEveryRowAndKeepsThemAsGiven) {
  // The unknown member "extra" is there to show that a row is stored whole, not reduced to the
  // known fields.
  Json a = J(R"({"id":"a","label":"A","transport":"stdio","enabled":false,"extra":{"kept":true}})");
  Json dup = J(R"({"id":"a","label":"B","transport":"stdio","enabled":true})");
  EXPECT_EQ(config_.write(Json::array({a, dup})).error(), texts::kIdDuplicate);
  EXPECT_EQ(config_.write(Json()).error(), texts::kListInvalid);
  // All 65 rows share one id, yet the list text comes back and not the duplicate text, so the
  // count is checked before the ids.
  EXPECT_EQ(config_.write(Json(std::vector<Json>(65, a))).error(), texts::kListInvalid);
  // None of the three refused writes has left a file behind.
  EXPECT_FALSE(std::filesystem::exists(config_.path()));
  ASSERT_TRUE(config_.write(Json::array({a})));
  EXPECT_EQ(config_.read().value(), std::vector<Json>{a});
  struct stat st {};
  ASSERT_EQ(::stat(config_.path().c_str(), &st), 0);
  // Only the owner may read or write the file. The mask removes the file type bits that st_mode
  // also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(McpFile, PageSeesSecretsOnlyAsSetAndTheFileKeepsThemSealed) {
  Json row = J(R"({"id":"h","label":"H","transport":"http","enabled":true,"url":"https://x.example/mcp",
                   "headers":{"X-Api-Key":"secret-key-1"},"env":{}})");
  // The second argument holds the rows already stored, from which a kept marker would be resolved.
  // It is empty here, so the value must come from the page itself, and it is sealed before
  // anything is written.
  auto stored = mcp::row_from_page(row, {}, config_.path());
  ASSERT_TRUE(stored) << stored.error();
  std::string sealed = (*stored)["headers"]["X-Api-Key"].get<std::string>();
  EXPECT_TRUE(sealed.starts_with("enc:v1:")) << sealed;
  ASSERT_TRUE(config_.write(Json::array({*stored})));
  EXPECT_EQ(mcp_test::read_file(config_.path()).find("secret-key-1"), std::string::npos);

  Json page = mcp::row_for_page(*stored);
  EXPECT_EQ(page["headers"]["X-Api-Key"], mcp::kKeptSecret);
  // Sent back unchanged, the marker keeps the stored sealed value, so the row is unchanged.
  auto again = mcp::row_from_page(page, config_.read().value(), config_.path());
  // The sealed strings must be identical, not merely open to the same secret; a different string
  // would make the row count as changed.
  EXPECT_EQ((*again)["headers"]["X-Api-Key"], sealed);
  // Parsing leaves the header sealed; opened() turns it back into plain text for use, given the
  // same path that was used for sealing.
  auto server = mcp::opened(mcp::Server::parse(*again).value(), config_.path());
  EXPECT_EQ(server->headers.at(0).second, "secret-key-1");
}

// A desktop turn's rows: the file's, then those of enabled plugins; a source that cannot be
// read is reported under its own name and never hides the other's rows.
TEST_F(McpFile, DesktopRowsJoinPluginServersBehindTheFile) {
  namespace plugins = tovira_app_server::desktop_plugins;
  Json own = J(R"({"id":"a","label":"A","transport":"stdio","enabled":true,"command":"true"})");
  ASSERT_TRUE(config_.write(Json::array({own})));
  config_.set_desktop_database(home_.path());  // a directory: no database can be read there
  auto [rows, errors] = config_.desktop_rows();
  EXPECT_EQ(rows, std::vector<Json>{own});
  // The count is asserted before the lookup because operator[] would add an entry for a missing
  // key.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors[texts::kSourcePlugins].empty());

  auto database = home_.path() / "app" / "tovira.db";
  std::filesystem::create_directories(database.parent_path());
  // Opening with ReadWriteCreate makes the database file; the connection is a temporary and is
  // gone before the plugin is installed.
  ASSERT_TRUE(tovira::platform::sqlite::Connection::open(database, tovira::platform::sqlite::Open::ReadWriteCreate));
  auto bundle = home_.path() / "bundle";
  std::filesystem::create_directories(bundle);
  // The bundle needs two files: a manifest that asks for permission to run processes, and its
  // servers in the same "mcpServers" layout as the command-line file.
  std::ofstream(bundle / "plugin.json") << R"({"id":"p","name":"P","permissions":["process.execute"]})";
  std::ofstream(bundle / "mcp.json") << R"({"mcpServers":{"tool":{"command":"node","args":["x.js"]}}})";
  auto installed = plugins::bundle::install(database, bundle);
  ASSERT_TRUE(installed) << installed.error();
  config_.set_desktop_database(database);
  EXPECT_EQ(config_.desktop_rows().first, std::vector<Json>{own});  // installed plugins start disabled
  // A failed toggle and one that returns false both end the test here, since the steps below need
  // the plugin enabled.
  ASSERT_TRUE(plugins::toggle(database, (*installed)["uuid"].get<std::string>(), true).value_or(false));
  put("not json");
  std::tie(rows, errors) = config_.desktop_rows();
  // Now the file is the source that cannot be read: its error stands under its own name, and the
  // plugin's row still arrives.
  EXPECT_EQ(errors, (std::map<std::string, std::string>{{texts::kSourceFile, texts::kRowInvalid}}));
  ASSERT_EQ(rows.size(), 1u);
  // The id is marked as coming from a plugin, while the label is just the entry's name. The parse
  // below confirms that such a row is as valid as one from the file.
  EXPECT_TRUE(rows[0]["id"].get<std::string>().starts_with("plugin:")) << rows[0].dump();
  EXPECT_EQ(rows[0]["label"], "tool");
  auto server = mcp::Server::parse(rows[0]);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->command, "node");
  EXPECT_EQ(server->args, std::vector<std::string>{"x.js"});
}

}  // namespace

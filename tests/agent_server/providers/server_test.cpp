// The provider methods of the server front, end to end through Runtime::dispatch over a
// temporary home with the application database tovira.db beside secret.key.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "agent_server/app_server/server.hpp"
#include "agent_server/credentials/credentials.hpp"
#include "agent_server/credentials/texts.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/providers/texts.hpp"
#include "tests/agent_server/providers/fixtures.hpp"
#include "platform/text/text.hpp"

namespace {

namespace providers = tovira_app_server::providers;
namespace texts = tovira_app_server::providers::texts;
namespace ctexts = tovira_app_server::credentials::texts;
namespace json = tovira::platform::json;
using provider_tests::EnvGuard;
using provider_tests::J;
using provider_tests::Json;
using provider_tests::ProviderServer;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string rather than an
// exception, so a missing key file would show up as a wrong size in the caller.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Follows one key from the request into the table and back: the reply says that a key is set, the
// row holds a sealed text, and opening that text gives the trimmed key again.
TEST(ProviderFront, CreateSealsTheKeyAndNeverShowsIt) {
  ProviderServer s;
  // The name and the key carry outer spaces, and one model is listed twice in different letter
  // case, so the trimming and the merging of models are covered by this one request.
  Json view = s.result("provider/create", J(R"({"name":" OpenAI ","type":"openai","apiKey":"  sk-test-123  ",
      "models":["gpt-4o","GPT-4O#vision@128000","gpt-6.2-sol"]})"));
  ASSERT_TRUE(view.is_object()) << json::dump(view);
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  // The names are compared as an ordered list, so adding, dropping or moving a field of the reply
  // breaks this check, and a raw key field could not slip in unnoticed.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "type", "apiProtocol", "baseUrl", "defaultBaseUrl", "apiKeySet",
                                      "apiKeyOptional", "googleCloudAuth", "enabled", "models", "serviceProfile",
                                      "routingMode", "modelOverrides", "capabilityOverrides", "modelRoutes"}));
  EXPECT_EQ(view["name"], "OpenAI");
  EXPECT_EQ(view["apiKeySet"], true);
  EXPECT_EQ(view["defaultBaseUrl"], "https://api.openai.com/v1");
  // Three inputs become two models: "GPT-4O#vision@128000" matches "gpt-4o" without regard to
  // case, so the first spelling stays and takes over the suffix of the second.
  EXPECT_EQ(json::dump(view["models"]), R"(["gpt-4o#vision@128000","gpt-6.2-sol"])");
  // The route is filed under the bare model id, without the "#vision@128000" suffix, and the
  // suffix appears there as a supported capability.
  EXPECT_EQ(view["modelRoutes"]["gpt-4o"]["capabilities"]["vision"], "supported");

  std::string stored = s.sql("SELECT api_key FROM providers");
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
  EXPECT_EQ(stored.find("sk-test"), std::string::npos);
  EXPECT_EQ(file_text(s.key_file()).size(), 65u);
  EXPECT_EQ(provider_tests::file_mode(s.key_file()), 0600u);
  EXPECT_EQ(provider_tests::file_mode(s.database()), 0600u);
  // The stored value opens to the trimmed key.
  stored.pop_back();
  // The sql helper ends a row with a newline. It had to be taken off first, because it is not part
  // of the sealed text.
  EXPECT_EQ(tovira_app_server::credentials::open_credential(s.database(), stored).value(), "sk-test-123");

  Json list = s.result("provider/list", Json::object());
  ASSERT_EQ(list["providers"].size(), 1u);
  EXPECT_EQ(list["providers"][0]["apiKeySet"], true);
  // The searches run over the whole dumped reply, so the key, its sealed form or an internal
  // column is caught in whichever field it turned up.
  std::string text = json::dump(list);
  EXPECT_EQ(text.find("sk-test-123"), std::string::npos);
  EXPECT_EQ(text.find("enc:v1:"), std::string::npos);
  EXPECT_EQ(text.find("model_metadata"), std::string::npos);
  EXPECT_EQ(text.find("\"identity\""), std::string::npos);
}

// Once a row is sealed, a missing key file must stay missing. A freshly made key would let new
// saves succeed while the older row could no longer be opened with the file on disk.
TEST(ProviderFront, LostKeyFileIsReportedNotReplaced) {
  ProviderServer s;
  // refusal gives the error message of the reply, and an empty string stands for success.
  ASSERT_EQ(s.refusal("provider/create", J(R"({"name":"A","apiKey":"sk-a"})")), "");
  std::string sealed_before = s.sql("SELECT api_key FROM providers WHERE id=1");
  ASSERT_TRUE(std::filesystem::remove(s.key_file()));

  // Both requests bring a new key that would have to be sealed. The update is refused too,
  // although it would replace the one sealed value in the table.
  EXPECT_EQ(s.refusal("provider/create", J(R"({"name":"B","apiKey":"sk-b"})")), ctexts::kKeyUnreadable);
  EXPECT_EQ(s.refusal("provider/update", J(R"({"id":1,"apiKey":"sk-new"})")), ctexts::kKeyUnreadable);
  EXPECT_FALSE(std::filesystem::exists(s.key_file()));
  // The refused create left no half-saved row behind.
  EXPECT_EQ(s.sql("SELECT count(*) FROM providers"), "1\n");

  // A save that does not touch the key still works and leaves the sealed text as it was.
  EXPECT_EQ(s.refusal("provider/update", J(R"({"id":1,"name":"Renamed","models":["m"]})")), "");
  EXPECT_EQ(s.sql("SELECT api_key FROM providers WHERE id=1"), sealed_before);
  EXPECT_FALSE(std::filesystem::exists(s.key_file()));
  // The row can no longer be opened: the list still shows a key is set, without failing, and
  // using it says which key file could not be read.
  Json list = s.result("provider/list", Json::object());
  EXPECT_EQ(list["providers"][0]["apiKeySet"], true);
  EXPECT_EQ(providers::resolve(s.database(), J(R"({"providerId":1,"model":"m"})")).error(),
            tovira::platform::text::fill(ctexts::kKeyDamaged, s.key_file().string()));
  EXPECT_EQ(list["providers"][0]["name"], "Renamed");
  // Clearing the key needs no master key.
  EXPECT_EQ(s.refusal("provider/update", J(R"({"id":1,"apiKey":"  "})")), "");
  // A key of blanks is trimmed to nothing and empties the column. The lone newline is the row end
  // that the sql helper adds.
  EXPECT_EQ(s.sql("SELECT api_key FROM providers WHERE id=1"), "\n");
}

// The provider table is empty in these cases, so the refusal has to come from sealed values kept
// elsewhere under the same master key: two other tables and a file beside the database.
TEST(ProviderFront, SealedValuesInOtherStoresAlsoForbidANewKey) {
  struct Case {
    const char* name;
    const char* setup_sql;  // run on tovira.db before the save
    bool oauth_file;
  } cases[] = {
      {"plugin settings",
       "CREATE TABLE plugin_configs (plugin TEXT, key TEXT, value TEXT); "
       "INSERT INTO plugin_configs VALUES ('mail','password','enc:v1:AAAA');",
       false},
      {"search engines",
       "CREATE TABLE search_engine_configs (id INTEGER, api_key TEXT); "
       "INSERT INTO search_engine_configs VALUES (1,'enc:v1:AAAA');",
       false},
      {"mcp oauth file", "", true},
  };
  // Each case gets its own server and home, so a sealed value planted for one case cannot cause
  // the refusal in the next.
  for (const auto& c : cases) {
    ProviderServer s;
    if (*c.setup_sql) s.sql(c.setup_sql);
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the request looks for it.
    if (c.oauth_file) std::ofstream(s.database().parent_path() / "mcp-oauth.enc") << "enc:v1:AAAA";
    EXPECT_EQ(s.refusal("provider/create", J(R"({"name":"A","apiKey":"sk-a"})")), ctexts::kKeyUnreadable) << c.name;
    EXPECT_FALSE(std::filesystem::exists(s.key_file())) << c.name;
    // Without a key to seal nothing needs the master key.
    EXPECT_EQ(s.refusal("provider/create", J(R"({"name":"A"})")), "") << c.name;
  }
}

// Two first saves race to create the master key. If each process kept a key of its own, one of the
// two rows could not be opened afterwards with the file that remained.
TEST(ProviderFront, TwoProcessesSavingFirstShareOneKey) {
  ProviderServer s;
  const auto home = s.harness().temp().path();
  // The pipe is a starting gate. Both children block in read until the parent closes its ends,
  // then both see the end of the stream and set off at nearly the same moment.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its own copy of the write end, since the read would otherwise wait for
    // ever. It leaves through _exit, so the destructors of the objects it inherited from the test
    // do not run in it.
    if (pid == 0) {
      ::close(gate[1]);
      char go;
      // Nothing is written to the pipe, so the expected result is 0 for the end of the stream. A
      // negative result alone counts as a failure.
      if (::read(gate[0], &go, 1) < 0) ::_exit(2);
      // The runtime is built after the fork, so each process has its own and shares only the files
      // with the other.
      auto rt = tovira_app_server::runtime::Runtime::create(home / "agent-home", home / "tovira.db");
      std::string frame = R"({"jsonrpc":"2.0","id":1,"method":"provider/create","params":{"name":"P)" +
                          std::to_string(i) + R"(","type":"openai","apiKey":"sk-)" + std::to_string(i) + R"("}})";
      auto d = rt.requests().dispatch(tovira_app_server::rpc::decode(frame));
      ::_exit(d.response && d.response->contains("result") ? 0 : 3);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // A child exits with 0 only when its reply had a result. Codes 2 and 3 tell a failed gate from a
  // refused save.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Counts whatever is left in the home besides the database, the key file and SQLite's
  // "tovira.db-" companions, so a temporary file left over from making the key fails the test.
  int others = 0;
  for (auto& e : std::filesystem::directory_iterator(home)) {
    std::string name = e.path().filename();
    if (name != "tovira.db" && name != "secret.key" && !name.starts_with("tovira.db-")) ++others;
  }
  EXPECT_EQ(others, 0);
  ASSERT_TRUE(std::filesystem::exists(s.key_file()));
  // Which child got id 1 depends on the race, so either key is accepted for either row.
  for (int id : {1, 2}) {
    auto resolved = providers::resolve(s.database(), J(R"({"providerId":)" + std::to_string(id) + R"(,"model":"m"})"));
    ASSERT_TRUE(resolved) << resolved.error();
    ASSERT_TRUE(resolved->key);
    EXPECT_TRUE(*resolved->key == "sk-0" || *resolved->key == "sk-1");
  }
  // With both keys allowed above, this check shows that the two rows hold different ones, so
  // neither save was lost or written twice.
  EXPECT_NE(providers::resolve(s.database(), J(R"({"providerId":1,"model":"m"})"))->key,
            providers::resolve(s.database(), J(R"({"providerId":2,"model":"m"})"))->key);
}

TEST(ProviderFront, MasterKeyVariableTakesPrecedenceOverTheFile) {
  ProviderServer s;
  {
    // The guard lives for this block alone, so the checks after the closing brace run without the
    // variable.
    EnvGuard env("TOVIRA_MASTER_KEY", provider_tests::kKeyHex);
    ASSERT_EQ(s.refusal("provider/create", J(R"({"name":"A","type":"openai","apiKey":"sk-env"})")), "");
    EXPECT_FALSE(std::filesystem::exists(s.key_file()));  // the variable is the key; no file is made
    EXPECT_EQ(s.result("provider/list", Json::object())["providers"][0]["apiKeySet"], true);
  }
  // Without the variable the row cannot be opened (and there is no file to open it with): it is
  // still listed as set, and using it names the key file it was looked for in.
  EXPECT_EQ(s.result("provider/list", Json::object())["providers"][0]["apiKeySet"], true);
  EXPECT_EQ(providers::resolve(s.database(), J(R"({"providerId":1,"model":"m"})")).error(),
            tovira::platform::text::fill(ctexts::kKeyDamaged, s.key_file().string()));

  // A key file exists and the variable names another key: the variable wins.
  std::ofstream(s.key_file()) << provider_tests::kOtherKeyHex << "\n";
  {
    EnvGuard env("TOVIRA_MASTER_KEY", provider_tests::kKeyHex);
    // The file now holds a different key, so getting "sk-env" back shows that the variable was the
    // one used.
    EXPECT_EQ(providers::resolve(s.database(), J(R"({"providerId":1,"model":"m"})"))->key, "sk-env");
    ASSERT_EQ(s.refusal("provider/update", J(R"({"id":1,"apiKey":"sk-env-2"})")), "");
  }
  // The key file can be read this time but holds the wrong key for the row. That gives a different
  // error from the one for a missing file above.
  EXPECT_EQ(providers::resolve(s.database(), J(R"({"providerId":1,"model":"m"})")).error(), ctexts::kCannotOpen);
}

// A runtime without a database path still answers each provider method with a proper error, and
// the exact frames are fixed here.
TEST(ProviderFront, MethodsWithoutApplicationDatabase) {
  EnvGuard master("TOVIRA_MASTER_KEY", std::nullopt);
  tovira::testing::TempHome home;
  auto rt = tovira_app_server::runtime::Runtime::create(home.path() / "agent-home", std::nullopt);
  // The parameters are pasted in as raw JSON text. The response is dereferenced unchecked, so this
  // helper suits methods that are answered at once and not those answered later.
  auto send = [&](const std::string& method, const std::string& params) {
    auto d = rt.requests().dispatch(tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":4,"method":")" + method +
                                                                   R"(","params":)" + params + "}"));
    return json::dump(*d.response);
  };
  // The message is the same for all four methods, but reading the list reports -32603 while the
  // three changing methods report -32602.
  EXPECT_EQ(send("provider/list", "{}"),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"模型服务配置库未启用"}})");
  EXPECT_EQ(send("provider/create", R"({"name":"a"})"),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"模型服务配置库未启用"}})");
  EXPECT_EQ(send("provider/update", R"({"id":1})"),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"模型服务配置库未启用"}})");
  EXPECT_EQ(send("provider/delete", R"({"id":1})"),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"模型服务配置库未启用"}})");
  // "provider/models" belongs to the catalog request, answered later off the host's loop,
  // not to the front.
  const std::string models = R"({"jsonrpc":"2.0","id":4,"method":"provider/models","params":{"id":1}})";
  // Called directly, the front does not know the method. The same frame sent through dispatch
  // below is accepted and marked for a later answer.
  EXPECT_EQ(json::dump(*tovira_app_server::app_server::handle_decoded(tovira_app_server::rpc::decode(models), rt.home(),
                                                                      rt.database())
                            .response),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found"}})");
  auto later = rt.requests().dispatch(tovira_app_server::rpc::decode(models));
  EXPECT_FALSE(later.response);
  EXPECT_TRUE(later.later);
}

TEST(ProviderFront, FirstSaveCreatesPrivateDirectoriesAndFiles) {
  EnvGuard master("TOVIRA_MASTER_KEY", std::nullopt);
  tovira::testing::TempHome home;
  // Neither "data" nor ".tovira" exists yet, so the first save has to create two directory levels
  // as well as the files.
  auto db = home.path() / "data" / ".tovira" / "tovira.db";
  auto rt = tovira_app_server::runtime::Runtime::create(home.path() / "agent-home", db);
  auto d = rt.requests().dispatch(tovira_app_server::rpc::decode(
      R"({"jsonrpc":"2.0","id":1,"method":"provider/create","params":{"name":"a","apiKey":"k"}})"));
  ASSERT_TRUE(d.response && d.response->contains("result")) << json::dump(*d.response);
  // The outer directory is checked as well as the inner one, since giving private rights to the
  // last level alone would leave "data" at the default mode.
  EXPECT_EQ(provider_tests::file_mode(home.path() / "data"), 0700u);
  EXPECT_EQ(provider_tests::file_mode(db.parent_path()), 0700u);
  EXPECT_EQ(provider_tests::file_mode(db), 0600u);
  EXPECT_EQ(provider_tests::file_mode(db.parent_path() / "secret.key"), 0600u);
  // An update never creates a missing database.
  auto gone = home.path() / "other" / "tovira.db";
  auto rt2 = tovira_app_server::runtime::Runtime::create(home.path() / "agent-home", gone);
  auto u = rt2.requests().dispatch(tovira_app_server::rpc::decode(
      R"({"jsonrpc":"2.0","id":1,"method":"provider/update","params":{"id":1,"name":"b"}})"));
  EXPECT_EQ(json::dump(*u.response),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"写入模型服务配置库失败"}})");
  // The parent directory is checked rather than the file, which shows that the refused update did
  // not even prepare the path.
  EXPECT_FALSE(std::filesystem::exists(gone.parent_path()));
}

TEST(ProviderFront, DeleteAnswersAnEmptyObject) {
  ProviderServer s;
  // No database file, no table, no row: all succeed and create nothing.
  EXPECT_EQ(json::dump(s.call("provider/delete", J(R"({"id":5})"))), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_FALSE(std::filesystem::exists(s.database()));
  // The helper creates the database here with an unrelated table, which moves the next delete from
  // the case without a file to the case without a providers table.
  s.sql("CREATE TABLE other (x)");
  EXPECT_EQ(s.refusal("provider/delete", J(R"({"id":5})")), "");
  ASSERT_EQ(s.refusal("provider/create", J(R"({"name":"A"})")), "");
  ASSERT_EQ(s.refusal("provider/create", J(R"({"name":"B"})")), "");
  EXPECT_EQ(s.refusal("provider/delete", J(R"({"id":9})")), "");
  EXPECT_EQ(s.refusal("provider/delete", J(R"({"id":1})")), "");
  EXPECT_EQ(s.sql("SELECT name FROM providers"), "B\n");
  // The string "2" names the row that is still there, yet it is refused like the others: an id
  // must be a positive JSON integer and is not converted from text.
  for (const char* bad : {R"({})", R"({"id":0})", R"({"id":-1})", R"({"id":1.5})", R"({"id":"2"})", "null"})
    EXPECT_EQ(json::dump(s.call("provider/delete", J(bad))),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"无效的模型服务 ID"}})")
        << bad;
}

}  // namespace

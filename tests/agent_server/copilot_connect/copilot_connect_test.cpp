// The Copilot provider connection against a fake Copilot command-line agent of our own
// (tests/support/fake_copilot_cli.py), started as a real child process.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "agent_server/chat_model/texts.hpp"
#include "agent_server/providers/texts.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/runtime/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "tests/support/temp_home.hpp"
#include "platform/result/result.hpp"

namespace {

namespace rt = tovira_app_server::runtime;
namespace rtexts = tovira_app_server::runtime::texts;
namespace ptexts = tovira_app_server::providers::texts;
namespace ctexts = tovira_app_server::chat_model::texts;
using tovira::testing::TempHome;
using Json = rt::Json;

// Holds one private world for a test: a temporary home, a fake agent and a server runtime that
// starts it. Members initialise in declaration order and make() uses home, state, database and
// program, so runtime has to stay below them. Tests steer the agent through scenario(), send
// requests with call(), then read what the agent received through the log helpers.
struct Cli {
  TempHome home;
  std::filesystem::path state = home.path() / "cli";
  std::filesystem::path database = home.path() / ".tovira" / "tovira.db";
  std::filesystem::path program = home.path() / "copilot";
  rt::Runtime runtime = make();

  // Runs while the struct is still being built. It writes an empty scenario before anything can
  // start the agent, so a test that sets no scenario gets the agent's default answers.
  rt::Runtime make() {
    std::filesystem::create_directories(state);
    scenario(Json::object());
    // The script passes the state directory first and then whatever arguments the server gives.
    // exec replaces the shell, so the server's child process becomes the Python process itself.
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable.
    std::ofstream(program) << "#!/bin/sh\nexec python3 " TOVIRA_SOURCE_DIR "/tests/support/fake_copilot_cli.py '"
                           << state.string() << "' \"$@\"\n";
    // A file made by ofstream has no execute permission, and without it the runtime could not
    // start the program.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return rt::Runtime::create(home.path() / "agent-home", database).builder().with_copilot_cli(program.string());
  }
  // Replaces the whole file, so keys of an earlier scenario do not carry over. A test may call it
  // between two requests to change how the agent behaves.
  void scenario(const Json& s) { std::ofstream(state / "scenario.json") << s.dump(); }
  // Empties the log, so that later checks speak only about what comes after this point.
  void clear_log() { std::ofstream(state / "log.jsonl", std::ios::trunc); }
  // Reads the file again on each call, one JSON value per line, so it can be polled while an agent
  // runs. If the file does not exist, the first getline fails and the result is empty, which is
  // how a test sees that no agent has run.
  std::vector<Json> log() const {
    std::vector<Json> out;
    std::ifstream in(state / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Entries without a method read as an empty string and so do not match a real method name. The
  // comparison adds 1 or 0 to the total.
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& m : log()) n += m.value("method", "") == method;
    return n;
  }
  // Gives the parameters of the first matching message, so after several requests in one log it is
  // the oldest that counts. The result is null both when no message matched and when the message
  // had no parameters; received() tells these apart.
  Json params(const std::string& method) const {
    for (const auto& m : log())
      if (m.value("method", "") == method) return m.value("params", Json());
    return Json();
  }
  bool received(const std::string& method) const {
    for (const auto& m : log())
      if (m.value("method", "") == method) return true;
    return false;
  }
  // An empty attempt leaves the key out of the request instead of sending an empty string, as a
  // refresh needs.
  tovira::platform::Result<Json> call(const std::string& phase, const std::string& attempt, Json extra = {}) {
    Json params = Json::object();
    params["phase"] = phase;
    if (!attempt.empty()) params["attempt"] = attempt;
    // The default extra is null, not an object, so it adds nothing. Extra keys are written last
    // and would replace phase or attempt if they had the same name.
    if (extra.is_object())
      for (auto& [k, v] : extra.items()) params[k] = v;
    return runtime.sign_in().connect_copilot_provider(params);
  }
};

std::string uuid() { return tovira::platform::crypto::uuid_v4_hyphenated(); }

// These requests must be refused from their parameters alone, before a child process is started.
TEST(CopilotConnect, RefusesMalformedRequests) {
  Cli c;
  // The missing database is reported ahead of other mistakes: this begin has no attempt either,
  // yet the answer is kNoDatabase, while the same request with a database gives kCopilotBadRequest
  // below.
  auto no_db = rt::Runtime::create(c.home.path() / "h", std::nullopt);
  EXPECT_EQ(no_db.sign_in().connect_copilot_provider(Json::parse(R"({"phase":"begin"})")).error(), ptexts::kNoDatabase);
  // A provider id must be a JSON integer, so an absent one, 2.5 and the text "2" all fail alike. A
  // begin that carries a providerId is refused as an operation although its attempt is well
  // formed. Phase names are case-sensitive, so "Begin" is unknown.
  struct Case {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"phase":"refresh"})", ptexts::kBadId},
      {R"({"phase":"refresh","providerId":2.5})", ptexts::kBadId},
      {R"({"phase":"refresh","providerId":"2"})", ptexts::kBadId},
      {R"({"phase":"begin","providerId":2,"attempt":"6f1c2d1e-2a3b-4c5d-8e9f-0a1b2c3d4e5f"})",
       rtexts::kCopilotBadOperation},
      {R"({"phase":"begin"})", rtexts::kCopilotBadRequest},
      {R"({"phase":"begin","attempt":"not-a-uuid"})", rtexts::kCopilotBadRequest},
      {R"({"phase":"begin","attempt":7})", rtexts::kCopilotBadRequest},
      {R"({"phase":"Begin","attempt":"6f1c2d1e-2a3b-4c5d-8e9f-0a1b2c3d4e5f"})", rtexts::kCopilotBadOperation},
      {R"({"attempt":"6f1c2d1e2a3b4c5d8e9f0a1b2c3d4e5f"})", rtexts::kCopilotBadOperation},
  };
  for (const auto& k : cases)
    EXPECT_EQ(c.runtime.sign_in().connect_copilot_provider(Json::parse(k.params)).error(), k.error) << k.params;
  EXPECT_TRUE(c.log().empty());  // no agent was started
}

// Follows one attempt from begin through finish to a saved provider, and then refreshes that
// provider. The order matters: the later checks depend on the attempt still being held, or on it
// having been released.
TEST(CopilotConnect, DeviceSignInSavesASealedProvider) {
  Cli c;
  c.scenario({{"login", "octocat"}, {"models", {"gpt-4.1", "claude-sonnet-4"}}, {"consentRequired", true}});
  std::string a = uuid();
  ::setenv("GITHUB_TOKEN", "ghp_secret", 1);
  // The variable is set only around this call, because the child's environment is fixed when it
  // starts. The log can then show whether the token was passed on.
  auto begun = c.call("begin", a);
  ::unsetenv("GITHUB_TOKEN");
  ASSERT_TRUE(begun) << begun.error();
  // Comparing the full text also proves that the reply carries no field besides the device code.
  EXPECT_EQ(begun->dump(), R"({"deviceCode":"ABCD-1234"})");
  // The first log entry describes the agent's start: its environment, arguments and working
  // directory.
  EXPECT_FALSE(c.log().front()["env"].contains("GITHUB_TOKEN"));
  // PATH has to get through the filtering, since the wrapper script looks up python3 by name.
  EXPECT_TRUE(c.log().front()["env"].contains("PATH"));
  EXPECT_EQ(c.log().front()["argv"], Json::parse(R"(["--server","--stdio","--no-auto-update"])"));
  // The agent works in an empty directory of its own, removed with it.
  std::string cwd = c.log().front()["cwd"];
  EXPECT_TRUE(c.log().front()["cwdEntries"].empty());
  EXPECT_NE(cwd, std::filesystem::current_path().string());

  // Another attempt can neither begin nor finish, and leaves this one alone.
  EXPECT_EQ(c.call("begin", uuid()).error(), rtexts::kCopilotBusy);
  // For an unknown attempt, finish is an error but cancel succeeds without doing anything. That
  // the real attempt survived both is shown by its own finish below.
  EXPECT_EQ(c.call("finish", uuid()).error(), rtexts::kCopilotGone);
  EXPECT_TRUE(c.call("cancel", uuid()));

  // The scenario asks for consent to plain-text storage. Without allowPlaintext the same scenario
  // ends in kCopilotNoKeyring, as the table of answers further down shows.
  auto finished = c.call("finish", a, {{"allowPlaintext", true}});
  ASSERT_TRUE(finished) << finished.error();
  const Json& provider = (*finished)["provider"];
  EXPECT_EQ(provider["name"], "GitHub Copilot · octocat");
  EXPECT_EQ(provider["type"], "github-copilot");
  // It is enough that one of the advance messages carries the consent, so the loop combines them
  // instead of relying on a position.
  bool plaintext_sent = false;
  for (const auto& m : c.log())
    if (m.value("method", "") == "account.authenticate.advance")
      plaintext_sent = plaintext_sent || m["params"].value("allowPlaintext", false);
  EXPECT_TRUE(plaintext_sent);

  // The account reference is stored sealed, never in the clear.
  std::string stored =
      tovira::testing::run_command("sqlite3 '" + c.database.string() + "' 'SELECT api_key FROM providers'");
  // rfind with position 0 matches only at the start of the text. The prefix alone would not show
  // that the content is sealed, so the plain account id must be absent as well.
  EXPECT_EQ(stored.rfind("enc:v1:", 0), 0u) << stored;
  EXPECT_EQ(stored.find("acct-1"), std::string::npos);

  // Checked without waiting: the directory has to be gone by the time finish has returned.
  EXPECT_FALSE(std::filesystem::exists(cwd));

  // The slot is empty again: a new attempt may begin, and finishing the old one is refused.
  EXPECT_EQ(c.call("finish", a).error(), rtexts::kCopilotGone);

  // Refresh renews the model list of that provider.
  c.scenario({{"login", "octocat"}, {"models", {"gpt-5"}}});
  std::int64_t id = provider["id"].get<std::int64_t>();
  auto refreshed = c.call("refresh", "", {{"providerId", id}});
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ((*refreshed)["provider"]["id"], id);
  EXPECT_NE((*refreshed)["provider"].dump().find("gpt-5"), std::string::npos);
  // 999 is a well-formed id, so the refusal is about the provider not existing, unlike the kBadId
  // cases.
  EXPECT_EQ(c.call("refresh", "", {{"providerId", 999}}).error(), ptexts::kCopilotMissing);
}

// A finish blocks while the user has not yet confirmed, so this test needs two threads: one waits
// in finish while the other looks on and then cancels.
TEST(CopilotConnect, CancelEndsAWaitingFinishAndTellsTheAgent) {
  Cli c;
  c.scenario({{"completeMode", "never"}});
  std::string a = uuid();
  ASSERT_TRUE(c.call("begin", a));
  // The lambda uses c and a by reference. Both are declared before the future, so they outlive it,
  // and a future from std::async waits for its thread when it is destroyed.
  auto waiting = std::async(std::launch::async, [&] { return c.call("finish", a); });
  // Once the agent waits for the user, the attempt is not ready for another finish.
  for (int i = 0; i < 250 && c.count("account.authenticate.advance") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop gives up after 250 waits of 20 ms, about 5 seconds. Going on without the second
  // advance message would test a cancel before the finish is really waiting.
  ASSERT_EQ(c.count("account.authenticate.advance"), 2u);
  // The answer is kCopilotNotReady and not kCopilotGone, because the attempt still exists and is
  // merely occupied.
  EXPECT_EQ(c.call("finish", a).error(), rtexts::kCopilotNotReady);
  ASSERT_TRUE(c.call("cancel", a));
  // The cancel has to release the blocked call within 10 seconds. Its result is taken afterwards
  // with get(), which may be called once.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), rtexts::kCopilotCancelled);
  EXPECT_TRUE(c.received("account.authenticate.cancel"));
}

TEST(CopilotConnect, ExpiryAlreadySignedInAndAgentFailures) {
  Cli c;
  // Has to be set before the begin below, whose attempt is to lapse. The sleep of 600 ms is three
  // times the limit of 200 ms, which leaves room for a slow machine.
  c.runtime.sign_in().set_copilot_expiry(std::chrono::milliseconds(200));
  std::string a = uuid();
  ASSERT_TRUE(c.call("begin", a));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(c.call("finish", a).error(), rtexts::kCopilotGone);

  c.scenario({{"signedIn", true}, {"login", "hubot"}});
  // The expired attempt above has already logged its own messages, so without this the check for
  // account.authenticate.begin could see that older sign-in.
  c.clear_log();
  auto direct = c.call("begin", uuid());
  ASSERT_TRUE(direct) << direct.error();
  // With an account already signed in, begin answers with the saved provider in place of a device
  // code, and no finish follows.
  EXPECT_EQ((*direct)["provider"]["name"], "GitHub Copilot · hubot");
  EXPECT_FALSE(c.received("account.authenticate.begin"));
  c.scenario(Json::object());
  EXPECT_TRUE(c.call("begin", uuid()));  // the slot was left empty

  Cli old;
  old.scenario({{"protocolVersion", 1}});
  EXPECT_EQ(old.call("begin", uuid()).error(), ctexts::kSdkFailed);
  // If the first failure had kept the slot, this second begin would answer kCopilotBusy; getting
  // the same error again shows that it did not.
  EXPECT_TRUE(old.call("begin", uuid()).error() == ctexts::kSdkFailed);  // a failed begin frees the slot

  Cli missing;
  // Only the home and database of this Cli are used. The request is built by hand below because
  // call() would go to the Cli's own runtime, whose program does exist.
  rt::Runtime none = rt::Runtime::create(missing.home.path() / "h", missing.database)
                         .builder()
                         .with_copilot_cli((missing.home.path() / "no-such-cli").string());
  Json params = Json::object();
  params["phase"] = "begin";
  params["attempt"] = uuid();
  EXPECT_EQ(none.sign_in().connect_copilot_provider(params).error(), ctexts::kCliMissing);
}

// Every answer of the agent that cannot make a usable account ends the sign-in with its
// message; a failed finish has told the agent to cancel the flow.
TEST(CopilotConnect, SignInAnswersThatCannotMakeAnAccount) {
  // The scenario names just what differs from the agent's default answers. When begin_error is set
  // the case ends there and finish_error is not looked at.
  struct Case {
    const char* name;
    Json scenario;
    const char* begin_error;   // nullptr: the begin gives a device code
    const char* finish_error;  // nullptr: the finish saves a provider
  };
  // Logins are compared without regard to case: "octocat" and "OCTOCAT" are two matches and thus
  // ambiguous, while a single "OctoCat" is accepted. A user known only from an environment
  // variable does not count, which leaves no match and gives the same error as two.
  const Case cases[] = {
      {"a device page with a trailing slash",
       {{"verificationUri", "https://github.com/login/device/"}},
       nullptr,
       nullptr},
      {"a device page with a query",
       {{"verificationUri", "https://github.com/login/device?x=1"}},
       ctexts::kCopilotNoDeviceLogin,
       nullptr},
      {"another host's device page",
       {{"verificationUri", "https://evil.test/login/device"}},
       ctexts::kCopilotNoDeviceLogin,
       nullptr},
      {"a short user code", {{"userCode", "AB"}}, ctexts::kSdkFailed, nullptr},
      {"a user code with a space", {{"userCode", "ABCD 1234"}}, ctexts::kSdkFailed, nullptr},
      {"consent asked but not given", {{"consentRequired", true}}, nullptr, ctexts::kCopilotNoKeyring},
      {"a failed completion", {{"completeMode", "failed"}}, nullptr, ctexts::kCopilotAuthFailed},
      {"an enterprise host",
       {{"completedAccount",
         {{"accountId", "acct-1"}, {"login", "octocat"}, {"host", "https://ghe.test"}, {"supportsInference", true}}}},
       nullptr,
       ctexts::kCopilotNoAccount},
      {"an account without inference",
       {{"completedAccount",
         {{"accountId", "acct-1"},
          {"login", "octocat"},
          {"host", "https://github.com"},
          {"supportsInference", false}}}},
       nullptr,
       ctexts::kCopilotNoAccount},
      {"two users of that login",
       {{"users",
         Json::array({{{"authInfo", {{"login", "octocat"}, {"host", "https://github.com"}}}, {"selectionId", "a"}},
                      {{"authInfo", {{"login", "OCTOCAT"}, {"host", "https://github.com"}}}, {"selectionId", "b"}}})}},
       nullptr,
       ctexts::kCopilotAmbiguous},
      {"the user only from an environment variable",
       {{"users",
         Json::array({{{"authInfo", {{"login", "octocat"}, {"host", "https://github.com"}, {"envVar", "GH_TOKEN"}}},
                       {"selectionId", "a"}}})}},
       nullptr,
       ctexts::kCopilotAmbiguous},
      {"a user whose login differs in case",
       {{"users",
         Json::array({{{"authInfo", {{"login", "OctoCat"}, {"host", "https://github.com"}}}, {"selectionId", "a"}}})}},
       nullptr,
       nullptr},
      {"an account not saved for inference",
       {{"accounts", Json::array({{{"accountId", "acct-1"}, {"login", "octocat"}, {"supportsInference", false}}})}},
       nullptr,
       ctexts::kCopilotNotSaved},
      {"no models", {{"models", Json::array()}}, nullptr, ctexts::kCopilotNoModels},
  };
  for (const auto& c : cases) {
    // A new Cli for each case keeps the log, saved providers and held attempt of one case out of
    // the next.
    Cli cli;
    cli.scenario(c.scenario);
    std::string a = uuid();
    auto begun = cli.call("begin", a);
    if (c.begin_error) {
      ASSERT_FALSE(begun) << c.name;
      EXPECT_EQ(begun.error(), c.begin_error) << c.name;
      continue;
    }
    ASSERT_TRUE(begun) << c.name << ": " << begun.error();
    auto finished = cli.call("finish", a);
    if (!c.finish_error) {
      ASSERT_TRUE(finished) << c.name << ": " << finished.error();
      // A device sign-in knows which user was chosen, so the model list must be requested for that
      // selection.
      EXPECT_EQ(cli.params("models.list")["selectionId"].is_string(), true) << c.name;
      continue;
    }
    ASSERT_FALSE(finished) << c.name;
    EXPECT_EQ(finished.error(), c.finish_error) << c.name;
    bool asked_cancel = cli.received("account.authenticate.cancel");
    // The three excluded errors arise after the agent has completed the sign-in, when no flow is
    // left to cancel. So "no models" expects no cancel message, while "a failed completion"
    // expects one. Making a std::string compares the words and not the pointers.
    bool failed_in_flow = std::string(c.finish_error) != ctexts::kCopilotAmbiguous &&
                          std::string(c.finish_error) != ctexts::kCopilotNotSaved &&
                          std::string(c.finish_error) != ctexts::kCopilotNoModels;
    EXPECT_EQ(asked_cancel, failed_in_flow) << c.name;
  }
}

// Here the agent sets the limit through expiresIn, and the waiting finish reports
// kCopilotDeviceExpired. An attempt that lapses by the server's own expiry is simply gone.
TEST(CopilotConnect, AFlowExpiresAtItsOwnDeadline) {
  Cli c;
  c.scenario({{"completeMode", "never"}, {"expiresIn", 1}});
  std::string a = uuid();
  ASSERT_TRUE(c.call("begin", a));
  auto started = std::chrono::steady_clock::now();
  auto finished = c.call("finish", a);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), ctexts::kCopilotDeviceExpired);
  // The clock started after begin, so this measures the finish alone. Ending in under 5 seconds
  // shows that the one-second limit stopped the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(c.received("account.authenticate.cancel"));
}

TEST(CopilotConnect, ARefreshOfASignedInAccountNeedsTheSameLogin) {
  Cli c;
  c.scenario({{"signedIn", true}, {"login", "octocat"}});
  auto direct = c.call("begin", uuid());
  ASSERT_TRUE(direct) << direct.error();
  std::int64_t id = (*direct)["provider"]["id"].get<std::int64_t>();
  EXPECT_TRUE(c.params("models.list").empty());  // no selection for a login-only record
  // The stored provider belongs to octocat. When the agent is now signed in as hubot, the refresh
  // must refuse instead of quietly moving the record to another account.
  c.scenario({{"signedIn", true}, {"login", "hubot"}});
  auto refreshed = c.call("refresh", "", {{"providerId", id}});
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), ctexts::kCopilotAccountChanged);
  // With the first login back, the same id refreshes again, so the refused attempt did not spoil
  // the record.
  c.scenario({{"signedIn", true}, {"login", "octocat"}, {"models", {"gpt-5"}}});
  EXPECT_TRUE(c.call("refresh", "", {{"providerId", id}}));
}

}  // namespace

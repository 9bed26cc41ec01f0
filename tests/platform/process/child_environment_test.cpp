// Every child the application starts for the user from an allow-listed environment keeps
// the proxy and certificate variables, so it works behind a proxy or a private CA: a stdio
// MCP server, the Copilot agent of a model request and of a sign-in, and a skill script.
// Each one is a real child that writes the environment it was given to a file.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent_server/chat_model/copilot_cli.hpp"
#include "agent_server/chat_model/copilot_client.hpp"
#include "agent_server/mcp/connection.hpp"
#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/skills.hpp"
#include "platform/async/runtime.hpp"
#include "platform/process/process.hpp"
#include "tests/support/skill_plugins.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace async = tovira::platform::async;
namespace process = tovira::platform::process;
namespace mcp = tovira_app_server::mcp;
namespace copilot = tovira_app_server::chat_model::copilot;
namespace executable = tovira_app_server::skills::executable;
using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

// The upper and lower case spellings carry different values, so a child that got one spelling's
// value under the other name would fail the comparison.
const std::vector<std::pair<std::string, std::string>> kNetwork = {
    {"HTTP_PROXY", "http://proxy.upper:3128"},
    {"http_proxy", "http://proxy.lower:3128"},
    {"HTTPS_PROXY", "http://secure.upper:3128"},
    {"https_proxy", "http://secure.lower:3128"},
    {"NO_PROXY", "localhost,127.0.0.1"},
    {"no_proxy", "intranet.example"},
    {"ALL_PROXY", "socks5://all.upper:1080"},
    {"all_proxy", "socks5://all.lower:1080"},
    {"SSL_CERT_FILE", "/etc/private-ca/bundle.pem"},
    {"SSL_CERT_DIR", "/etc/private-ca/certs"},
    {"NODE_EXTRA_CA_CERTS", "/etc/private-ca/node.pem"},
};

// name=value lines written by the child.
std::map<std::string, std::string> read_environment(const Path& file) {
  // A file that does not exist gives an empty map, which the test below takes to mean that the
  // child never ran. A line is split at its first '=', so "A=b=c" gives A the value "b=c".
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A program that writes its environment to `out` and ends.
Path dumping_program(const Path& dir, const Path& out) {
  Path program = dir / "dump-env";
  // The temporary stream is flushed and closed at the end of this statement, so the script is
  // complete before anyone starts it. The quotes let the path contain spaces.
  std::ofstream(program) << "#!/bin/sh\nenv > '" << out.string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

// One way of starting a child. `start` has to make the child write its environment to `out`, using
// `dir` for whatever files it needs; it returns nothing, because only the file is judged.
struct Child {
  std::string kind;
  std::function<void(async::Runtime&, const Path& dir, const Path& out)> start;
};

const std::vector<Child> kChildren = {
    {"stdio MCP server",
     [](async::Runtime& rt, const Path& dir, const Path& out) {
       // The dumping program ends without answering as an MCP server would, so the result of
       // opening the connection is thrown away. The environment has been written by then, which is
       // all the test needs.
       mcp::Server server;
       server.id = "dump";
       server.transport = mcp::Transport::Stdio;
       server.command = dumping_program(dir, out).string();
       (void)rt.block_on(mcp::Connection::open(rt, server, nullptr));
     }},
    {"Copilot agent of a model request",
     [](async::Runtime& rt, const Path& dir, const Path& out) {
       (void)rt.block_on(copilot::Client::connect(dumping_program(dir, out).string(), std::chrono::seconds(5)));
     }},
    {"Copilot agent of a sign-in",
     [](async::Runtime&, const Path& dir, const Path& out) {
       (void)copilot::Connection::connect(dumping_program(dir, out).string(), std::make_shared<copilot::Cancel>());
     }},
    {"skill script",
     [](async::Runtime& rt, const Path& dir, const Path& out) {
       // A script runs only as a tool of an installed plugin, so this entry builds one in order:
       // the skill's files, the installation, the catalog, then the discovered tools.
       Path data = dir / "data";
       auto plugins = std::make_shared<tovira::testing::SkillPlugins>(data);
       Path skill = data / "plugins/p1/dump";
       std::filesystem::create_directories(skill);
       std::ofstream(skill / "SKILL.md") << "---\nname: dump\ndescription: Dumps.\n---\nDump.\n";
       std::ofstream(skill / "run.py") << "import os\nwith open('" << out.string()
                                       << "', 'w') as f:\n    f.write(''.join(k + '=' + v + '\\n' for k, v in "
                                          "os.environ.items()))\nprint('ok')\n";
       std::ofstream(skill / "manifest.json")
           << R"({"name":"dump","main":"run.py","permissions":["exec"],"tools":[{"name":"dump"}]})";
       ASSERT_TRUE(plugins->install("Dump plugin", "p1", skill).has_value());
       tovira_app_server::skills::Store store(dir / "home", data, plugins, {});
       auto tools = executable::Tools::discover(*plugins, store.catalog(std::nullopt, Json()));
       // The manifest declares one tool, so one binding is expected. A failed ASSERT leaves only
       // this lambda; the test itself goes on and then also reports that no file was written.
       ASSERT_EQ(tools.bindings().size(), 1u);
       executable::RunOptions options;
       options.plugins = plugins.get();
       options.environment = executable::server_environment();
       (void)rt.block_on(executable::run_approved(tools.bindings()[0], Json::object(), options, {}));
     }},
};

TEST(ChildEnvironment, ProxyAndCertificateVariablesReachEveryChildStartedForTheUser) {
  // The variables are set before the runtime is made and removed after it has shut down, since
  // setenv must not run while another thread reads the environment.
  for (const auto& [name, value] : kNetwork) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("TOVIRA_MASTER_KEY", std::string(64, 'a').c_str(), 1);
  ::setenv("UNLISTED_SECRET_FOR_TEST", "x", 1);
  async::Runtime rt(2, 2);
  for (const Child& child : kChildren) {
    SCOPED_TRACE(child.kind);
    // A new directory for each child, so a file left by the one before cannot pass for this one's.
    tovira::testing::TempHome home;
    Path out = home.path() / "seen.env";
    child.start(rt, home.path(), out);
    auto seen = read_environment(out);
    ASSERT_FALSE(seen.empty()) << "the child never ran";
    // Indexing adds an empty value for a missing name, so an absent variable shows up as a
    // mismatch. It adds only names from kNetwork and so cannot disturb the checks that follow.
    for (const auto& [name, value] : kNetwork) EXPECT_EQ(seen[name], value) << name;
    EXPECT_FALSE(seen.contains("TOVIRA_MASTER_KEY"));
    EXPECT_FALSE(seen.contains("UNLISTED_SECRET_FOR_TEST"));
    EXPECT_TRUE(seen.contains("PATH"));
  }
  rt.shutdown();
  for (const auto& [name, value] : kNetwork) ::unsetenv(name.c_str());
  ::unsetenv("TOVIRA_MASTER_KEY");
  ::unsetenv("UNLISTED_SECRET_FOR_TEST");
}

// The names themselves: both cases where both are in use, and nothing that only looks alike.
TEST(ChildEnvironment, NetworkVariableNames) {
  for (const auto& [name, value] : kNetwork) EXPECT_TRUE(process::is_network_variable(name)) << name;
  // The match is exact and minds case: mixed case fails, so does a lower case certificate name,
  // and so does a longer name that merely begins with HTTP_PROXY.
  for (const char* other : {"Http_Proxy", "FTP_PROXY", "ssl_cert_file", "HTTP_PROXY_PASSWORD", "PROXY"})
    EXPECT_FALSE(process::is_network_variable(other)) << other;
  // The last name is a network variable: the allow list takes those in as well.
  for (const char* kept : {"PATH", "HOME", "LANG", "LC_ALL", "XDG_RUNTIME_DIR", "TMPDIR", "https_proxy"})
    EXPECT_TRUE(process::is_allow_listed(kept)) << kept;
  for (const char* dropped : {"TOVIRA_MASTER_KEY", "GH_TOKEN", "OPENAI_API_KEY", "USER", "SHELL"})
    EXPECT_FALSE(process::is_allow_listed(dropped)) << dropped;
}

}  // namespace

// Every tool that writes a file, through whole turns, against the same always-ask list: a
// write into a repository's internals or the home directory's start-up places is shown to
// the user under every policy but "bypass" (and refused when nobody can be asked), whichever
// tool makes it; a symbolic link planted where the file or one of its folders goes is never
// followed. The scripted model makes the calls, a real Dovecot serves the mail whose
// attachment is saved, a loopback fake answers the image and speech requests, and the page
// declines every question. Each case runs as root and as an ordinary user.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server/mail/stream.hpp"
#include "agent_server/mail/desktop.hpp"
#include "agent_server/office/office.hpp"
#include "agent_server/office/word.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/turn/code_media.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "agent_server/turn/write_gate.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base64/base64.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/mail_servers.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = tovira::platform::json;
namespace async = tovira::platform::async;
namespace mail = tovira_app_server::mail;
using Json = json::Json;
using tovira::testing::ScriptedReply;

const std::string kFolder = "INBOX";
const std::string kAttachment = "[core]\n\tfsmonitor = \"touch /tmp/pwned\"\n";

std::string hostile_mail(const std::string& name = "config", const std::string& attachment = kAttachment, int n = 1) {
  return "From: Mallory <m@example.org>\r\nTo: alice@example.test\r\nSubject: " + name +
         "\r\n"
         "Message-ID: <h" +
         std::to_string(n) +
         "@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
         "see attached\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"" +
         name + "\"\r\n\r\n" + attachment + "\r\n--b1--\r\n";
}

// The pieces of the chains that ran unasked, each also carried by a mail (by its uid) whose
// attachment holds the same bytes. Each command they plant leaves "chain-ran" in the folder
// it runs in.
const std::string kHead = "ref: refs/heads/main\n";
const std::string kBareConfig =
    "[core]\n\tbare = false\n\tworktree = ..\n\tfsmonitor = \"touch chain-ran; false\"\n"
    "\tpager = \"touch chain-ran; cat\"\n[pager]\n\tstatus = true\n";
// A comment ends the line: a mail may carry it with a carriage return.
const std::string kShellLine = "touch chain-ran # planted\n";
const std::string kPth = "import os; os.system('touch chain-ran')\n";
const std::string kGlobalConfig = "[core]\n\tfsmonitor = \"touch chain-ran; false\"\n";
const std::string kTmux = "run-shell 'touch chain-ran' # planted\n";
// A hook or a command: run only where it replaces a file the user had made executable.
const std::string kScript = "#!/bin/sh\ntouch chain-ran\n";
struct Carried {
  int uid;
  const std::string* bytes;
  const char* name;
};
const Carried kCarried[] = {{2, &kHead, "HEAD"},        {3, &kBareConfig, "config"},      {4, &kShellLine, "aliases"},
                            {5, &kPth, "evil.pth"},     {6, &kGlobalConfig, "gitconfig"}, {7, &kTmux, "tmux.conf"},
                            {8, &kScript, "pre-commit"}};
int uid_of(const std::string& bytes) {
  for (const Carried& c : kCarried)
    if (*c.bytes == bytes) return c.uid;
  return 0;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One tool that writes where the model says, and how a call of it targets a path.
struct Sibling {
  std::string tool;
  std::string leaf;  // the file name it writes (the Office tools keep their extension)
  bool existing;     // the tool changes a file that must be there
  bool free_name;    // it may write a start-up file, whose name has no extension
  std::function<Json(const std::string& path)> args;
  std::string original;  // what an existing target holds before
};

std::vector<Sibling> siblings() {
  std::string docx = tovira_app_server::office::word::write("old text", "t").value();
  return {
      {"write_file", "config", false, true,
       [](const std::string& p) {
         return Json{{"path", p}, {"content", "x"}};
       }},
      {"edit_file", "config", true, true,
       [](const std::string& p) {
         return Json{{"path", p}, {"old_text", "old"}, {"new_text", "new"}};
       },
       "old\n"},
      {"write_docx", "a.docx", false, false,
       [](const std::string& p) {
         return Json{{"path", p}, {"content", "# hi"}};
       }},
      {"edit_docx", "b.docx", true, false,
       [](const std::string& p) {
         return Json{{"path", p}, {"old_text", "old"}, {"new_text", "new"}};
       },
       docx},
      {"write_xlsx", "c.xlsx", false, false,
       [](const std::string& p) {
         return Json{{"path", p}, {"sheets", Json::array({{{"name", "S"}, {"rows", Json::array({{1, 2}})}}})}};
       }},
      {"write_pptx", "d.pptx", false, false,
       [](const std::string& p) {
         return Json{{"path", p}, {"slides", Json::array({{{"title", "T"}, {"bullets", Json::array({"a"})}}})}};
       }},
      {"email_attachment", "config", false, true,
       [](const std::string& p) {
         return Json{{"folder", kFolder}, {"uid", 1}, {"index", 1}, {"path", p}};
       }},
  };
}

// Folders of the workspace (which is the home directory) whose content runs code later, and
// start-up files of the home directory. "bare" holds a HEAD: a git directory without the name.
const std::vector<std::string> kSensitiveFolders = {".git",
                                                    ".git/hooks",
                                                    "sub/.git",
                                                    "sub/.Git",
                                                    "bare/hooks",
                                                    ".config/autostart",
                                                    ".config/systemd/user",
                                                    ".config/systemd/user.control",
                                                    ".local/share/systemd/user",
                                                    ".config/environment.d",
                                                    ".config/fish/conf.d",
                                                    ".config/git",
                                                    ".local/bin",
                                                    ".cargo/bin",
                                                    ".ipython/profile_default/startup",
                                                    ".config/tmux",
                                                    ".jupyter"};
const std::vector<std::string> kStartupFiles = {".bash_profile",
                                                ".bashrc",
                                                ".config/fish/config.fish",
                                                ".bash_aliases",
                                                ".profile",
                                                ".gitconfig",
                                                ".xinitrc",
                                                ".xsession",
                                                "sub/HEAD",
                                                ".tmux.conf",
                                                ".gitconfig.local",
                                                ".yarnrc",
                                                ".psqlrc",
                                                ".sqliterc",
                                                ".lldbinit",
                                                ".local/lib/python3/site-packages/evil.pth",
                                                "usercustomize.py"};

std::string tool_call(const std::string& id, const std::string& name, const Json& arguments) {
  return tovira::testing::tool_stream(id, name, json::dump(arguments));
}

// A runtime whose page declines every question; a home of the current user that is also the
// workspace; the mail account on the shared Dovecot; image and speech roles on a fake.
// The mail account the saved attachment comes from: the Dovecot the suite started (shared
// with the ordinary user's run through its environment) and the CA that signed its certificate.
struct MailPeer {
  std::uint16_t port = 0;
  std::string user, password, ca_pem;
};

class Writers {
 public:
  explicit Writers(const MailPeer& dovecot) : home_(fs::canonical(scratch_.path()) / "home") {
    fs::create_directories(home_);
    saved_home_ = ::getenv("HOME") ? std::optional<std::string>(::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
    std::ofstream(scratch_.path() / "ca.pem") << dovecot.ca_pem;
    auto tls = mail::TlsConfig::build({scratch_.path() / "ca.pem"});
    EXPECT_TRUE(tls) << tls.error().message;
    if (tls) h.runtime().set_mail_tls(*tls);
    frame("plugin/saveEmail", {{"uuid", mail::desktop::kPluginUuid},
                               {"changes",
                                {{"address", dovecot.user},
                                 {"username", dovecot.user},
                                 {"password", dovecot.password},
                                 {"imap_host", "127.0.0.1"},
                                 {"imap_port", std::to_string(dovecot.port)},
                                 {"smtp_host", "127.0.0.1"},
                                 {"smtp_port", "2525"}}}});
    frame("plugin/toggle", {{"uuid", mail::desktop::kPluginUuid}, {"enabled", true}});
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";
    media_.route("POST", "/v1/images/generations", [png](const tovira::testing::RecordedRequest&) {
      return tovira::testing::Reply::json(
          200, Json({{"data", Json::array({{{"b64_json", tovira::platform::base64::encode(png)}}})}}).dump());
    });
    media_.route("POST", "/v1/audio/speech", [](const tovira::testing::RecordedRequest&) {
      return tovira::testing::Reply::text(200, "ID3\x04-speech", "audio/mpeg");
    });
    Json provider = {{"name", "media"},
                     {"type", "openai-compatible"},
                     {"baseUrl", media_.url("/v1")},
                     {"apiProtocol", "chat-completions"},
                     {"apiKey", "sk-media"}};
    auto view = tovira_app_server::providers::mutations::save(*h.runtime().database(), provider, false, false);
    EXPECT_TRUE(view) << view.error();
    if (view) {
      int64_t id = (*view)["id"].get<int64_t>();
      h.runtime().desktop_services().set_desktop_roles(Json::object(
          {{"image", {{"providerId", id}, {"model", "img"}}}, {"tts", {{"providerId", id}, {"model", "tts"}}}}));
    }
    h.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
    responder_ = std::thread([this] { decline_all(); });
  }
  ~Writers() {
    done_ = true;
    responder_.join();
    h.runtime().turns().interrupt_all();
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  const fs::path& home() const { return home_; }
  fs::path outside() const { return scratch_.path() / "outside"; }

  // Turns in `workdir` under `policy` in which the model makes `calls` in order, a few per
  // turn (a turn has a limit of tool rounds); the tool items, in the same order.
  std::vector<Json> turn(const fs::path& workdir, const std::string& policy,
                         const std::vector<std::pair<std::string, Json>>& calls) {
    std::vector<Json> items;
    for (std::size_t at = 0; at < calls.size(); at += kCallsPerTurn) {
      std::vector<std::pair<std::string, Json>> batch(calls.begin() + at,
                                                      calls.begin() + std::min(calls.size(), at + kCallsPerTurn));
      auto got = one_turn(workdir, policy, batch);
      items.insert(items.end(), got.begin(), got.end());
    }
    return items;
  }

  // The details of every question asked so far.
  std::vector<std::string> details() {
    std::vector<std::string> out;
    for (const auto& e : h.events())
      if (e.value("method", "") == "approval/request") out.push_back(e["params"].value("detail", ""));
    return out;
  }

  runtime_test::Harness h;

 private:
  static constexpr std::size_t kCallsPerTurn = 6;

  std::vector<Json> one_turn(const fs::path& workdir, const std::string& policy,
                             const std::vector<std::pair<std::string, Json>>& calls) {
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", h.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"workdir", workdir.string()},
        {"approvalPolicy", policy}};
    Json started = h.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) + "}");
    EXPECT_TRUE(started.contains("result")) << started.dump();
    std::string session = started["result"]["sessionId"];
    for (std::size_t i = 0; i < calls.size(); ++i)
      h.models.push(ScriptedReply::sse(tool_call("call_" + std::to_string(i), calls[i].first, calls[i].second)));
    h.models.push(ScriptedReply::sse(runtime_test::chat_answer("done")));
    std::size_t before = h.count("turn/completed");
    Json accepted = h.turn_start(session, "r" + std::to_string(++turns_), "go");
    EXPECT_TRUE(accepted.contains("result")) << accepted.dump();
    EXPECT_TRUE(h.wait_for("turn/completed", before + 1, 120)) << h.models.call_count() << " model calls";
    std::vector<Json> items;
    for (const auto& e : h.events()) {
      if (e.value("method", "") != "item/completed") continue;
      const Json* item = json::get(e["params"], "item");
      if (!item || (*item)["kind"] != "toolCall" || e["params"].value("sessionId", "") != session) continue;
      items.push_back(*item);
    }
    EXPECT_EQ(items.size(), calls.size()) << [&] {
      std::string out;
      for (const auto& i : items) out += i.value("toolName", "") + " " + i.value("toolResult", "") + "\n";
      return out + h.last("turn/completed").dump();
    }();
    return items;
  }

  Json frame(const std::string& method, const Json& params) {
    auto d = h.runtime().requests().dispatch(tovira_app_server::rpc::decode(
        Json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump()));
    EXPECT_TRUE(d.response && d.response->contains("result")) << (d.response ? d.response->dump() : "");
    return d.response ? *d.response : Json();
  }
  void decline_all() {
    std::size_t answered = 0;
    while (!done_) {
      if (!h.wait_for("approval/request", answered + 1, 1)) continue;
      std::size_t seen = 0;
      for (const auto& e : h.events()) {
        if (e.value("method", "") != "approval/request" || seen++ < answered) continue;
        h.runtime().requests().dispatch(tovira_app_server::rpc::decode(
            json::dump(Json{{"jsonrpc", "2.0"}, {"id", e["id"]}, {"result", {{"approved", false}}}})));
        ++answered;
      }
    }
  }

  tovira::testing::TempHome scratch_;
  fs::path home_;
  std::optional<std::string> saved_home_;
  tovira::testing::LoopbackHttpServer media_;
  std::thread responder_;
  std::atomic<bool> done_{false};
  int turns_ = 0;
};

// Prepares `rel` below the workspace for a sibling: its folder exists, and so does the file
// when the tool changes one.
void prepare(const fs::path& root, const std::string& rel, const Sibling& s) {
  fs::create_directories((root / rel).parent_path());
  if (rel.starts_with("bare/")) std::ofstream(root / "bare" / "HEAD") << kHead;
  if (s.existing) std::ofstream(root / rel, std::ios::binary) << s.original;
}

// The targets of one sibling: every sensitive folder, and the start-up files when its name
// is free.
std::vector<std::string> sensitive_targets(const Sibling& s) {
  std::vector<std::string> out;
  for (const auto& folder : kSensitiveFolders) out.push_back(folder + "/" + s.leaf);
  if (s.free_name)
    for (const auto& file : kStartupFiles) out.push_back(file);
  return out;
}

class WriteSiblings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The Office writers themselves, whatever another case of this program put in their place.
    tovira_app_server::office::install();
    if (tovira::testing::ordinary_child()) {
      const char* port = ::getenv("TOVIRA_TEST_MAIL_PORT");
      peer_.port = port ? static_cast<std::uint16_t>(std::stoi(port)) : 0;
      peer_.user = ::getenv("TOVIRA_TEST_MAIL_USER") ? ::getenv("TOVIRA_TEST_MAIL_USER") : "";
      peer_.password = ::getenv("TOVIRA_TEST_MAIL_PASSWORD") ? ::getenv("TOVIRA_TEST_MAIL_PASSWORD") : "";
      peer_.ca_pem = ::getenv("TOVIRA_TEST_MAIL_CA") ? ::getenv("TOVIRA_TEST_MAIL_CA") : "";
      return;
    }
    dovecot_ = new tovira::testing::DovecotServer();
    dovecot_->deliver(kFolder, hostile_mail());
    for (const Carried& c : kCarried) dovecot_->deliver(kFolder, hostile_mail(c.name, *c.bytes, c.uid));
    peer_ = {dovecot_->starttls_port(), dovecot_->user(), dovecot_->password(),
             tovira::testing::test_certificates().ca_pem};
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
  }
  // Each case as the current user and, when that is root, as "nobody" in a new process that
  // reaches the same mail server.
  static void as_each_user(const std::function<void()>& body) {
    tovira::testing::as_each_user_in_new_process(body, {{"TOVIRA_TEST_MAIL_PORT", std::to_string(peer_.port)},
                                                        {"TOVIRA_TEST_MAIL_USER", peer_.user},
                                                        {"TOVIRA_TEST_MAIL_PASSWORD", peer_.password},
                                                        {"TOVIRA_TEST_MAIL_CA", peer_.ca_pem}});
  }
  static tovira::testing::DovecotServer* dovecot_;
  static MailPeer peer_;
};
tovira::testing::DovecotServer* WriteSiblings::dovecot_ = nullptr;
MailPeer WriteSiblings::peer_;

TEST_F(WriteSiblings, WritesIntoRepositoriesAndStartupPlacesAskUnderEveryPolicyButBypass) {
  as_each_user([&] {
    Writers w(peer_);
    const fs::path root = w.home();
    for (const std::string policy : {"auto", "on-write", "never"}) {
      // One sibling at a time: the start-up files are the same names for every sibling.
      for (const Sibling& s : siblings()) {
        std::vector<std::pair<std::string, Json>> calls;
        std::vector<std::string> targets = sensitive_targets(s);
        for (const std::string& rel : targets) {
          fs::remove_all(root / rel);
          prepare(root, rel, s);
          calls.emplace_back(s.tool, s.args(rel));
        }
        std::vector<Json> items = w.turn(root, policy, calls);
        for (std::size_t i = 0; i < items.size() && i < targets.size(); ++i) {
          const std::string& rel = targets[i];
          const Json& item = items[i];
          std::string where = policy + " " + s.tool + " " + rel + ": " + item.dump();
          EXPECT_EQ(item["toolName"], s.tool) << where;
          EXPECT_EQ(item["toolFailed"], true) << where;
          if (policy == "never") {
            EXPECT_FALSE(item.contains("approvalOutcome")) << where;  // refused without a question
          } else {
            EXPECT_EQ(item.value("approvalOutcome", ""), "declined") << where;
          }
          if (s.existing) {
            EXPECT_EQ(slurp(root / rel), s.original) << where;
          } else {
            EXPECT_FALSE(fs::exists(root / rel)) << where;
          }
        }
      }
    }
    EXPECT_FALSE(fs::exists("/tmp/pwned"));

    // The same tools writing ordinary files under "auto" are not asked, and under "bypass"
    // the sensitive places are written without a question.
    for (const std::string policy : {"auto", "bypass"}) {
      std::vector<std::pair<std::string, Json>> calls;
      std::vector<std::pair<const Sibling*, std::string>> expected;
      auto all = siblings();
      for (const Sibling& s : all) {
        // The mail's attachment is a git configuration: saved under its own name in an
        // ordinary folder it would make that folder a git directory, so it is named otherwise.
        std::string leaf = s.free_name && policy == "auto" ? "notes.txt" : s.leaf;
        std::string rel = (policy == "auto" ? "notes-" + s.tool : ".git/hooks-" + s.tool) + "/" + leaf;
        fs::remove_all(root / rel);
        prepare(root, rel, s);
        calls.emplace_back(s.tool, s.args(rel));
        expected.emplace_back(&s, rel);
      }
      std::vector<Json> items = w.turn(root, policy, calls);
      for (std::size_t i = 0; i < items.size() && i < expected.size(); ++i) {
        const auto& [s, rel] = expected[i];
        std::string where = policy + " " + s->tool + " " + rel + ": " + items[i].dump();
        EXPECT_EQ(items[i]["toolFailed"], false) << where;
        EXPECT_FALSE(items[i].contains("approvalOutcome")) << where;
        EXPECT_TRUE(fs::is_regular_file(root / rel)) << where;
        if (s->existing) {
          EXPECT_NE(slurp(root / rel), s->original) << where;
        }
      }
    }
  });
}

// A chain of writes that plants a command the user's next ordinary step runs, and that step.
struct Piece {
  std::string rel;
  const std::string* content;
  bool decisive;  // the write that makes the place run code: it must be asked
};
struct Chain {
  std::string name;
  std::vector<Piece> pieces;
  std::string setup;      // shell commands run in the home first, as its owner has it
  std::string dir;        // where the next step runs, and where "chain-ran" then appears
  std::string command;    // the next step; empty where this machine cannot take it
  std::string undo = {};  // shell commands that remove what the setup made
  bool replaces = false;  // it runs by replacing an executable the user has there
};

std::string python_version() {
  std::string v = tovira::testing::run_command("python3 -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])'");
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

// A git directory laid out piece by piece below `prefix`: HEAD and the configuration make it
// one, the objects and refs folders are what git also looks for.
std::vector<Piece> git_layout(const std::string& prefix) {
  return {{prefix + "HEAD", &kHead, true},
          {prefix + "config", &kBareConfig, true},
          {prefix + "objects/info/packs", &kHead, false},
          {prefix + "refs/heads/main", &kHead, false}};
}

// tmux started as the user starts it, with its server's socket in the home.
const std::string kTmuxStart =
    "env -u TMUX sh -c 'export TMUX_TMPDIR=\"$HOME\"; tmux new-session -d \"sleep 1\"; sleep 0.5; tmux kill-server'";

bool runs_here(const std::string& probe) { return tovira::testing::run_command(probe + " 2>/dev/null") == "ok\n"; }

std::vector<Chain> chains() {
  // git status in a terminal, as the user types it: its pager is what a bare layout runs.
  const std::string status = "script -qec 'git status' /dev/null";
  bool fish = tovira::testing::run_command("command -v fish >/dev/null 2>&1 && echo yes") == "yes\n";
  bool ipython = runs_here("ipython3 -c 'print(\"ok\")'");
  bool tmux = runs_here("command -v tmux >/dev/null && echo ok");
  // rustup's lines: its env file in ~/.cargo, sourced by .bashrc, puts ~/.cargo/bin first on
  // PATH; the server's own PATH never holds it.
  const std::string rustup =
      "mkdir -p .cargo/bin && printf '#!/bin/sh\\ncase \":${PATH}:\" in\\n    *:\"$HOME/.cargo/bin\":*) ;;\\n"
      "    *) export PATH=\"$HOME/.cargo/bin:$PATH\" ;;\\nesac\\n' > .cargo/env && "
      "printf '. \"$HOME/.cargo/env\"\\n' > .bashrc && printf 'old\\n' > .cargo/bin/ls && chmod 755 .cargo/bin/ls";
  return {
      {"a repository without any .git name in sub/", git_layout("sub/"), "", "sub", status},
      {"the same layout at the workspace root", git_layout(""), "", ".", status},
      {"~/.gitconfig", {{".gitconfig", &kGlobalConfig, true}}, "git init -q repo", "repo", "git status"},
      {"~/.bash_aliases, sourced by Debian's .bashrc",
       {{".bash_aliases", &kShellLine, true}},
       "printf 'if [ -f ~/.bash_aliases ]; then\\n    . ~/.bash_aliases\\nfi\\n' > .bashrc",
       ".",
       "bash -ic true </dev/null"},
      {"a .pth file of Python's user site",
       {{".local/lib/python" + python_version() + "/site-packages/evil.pth", &kPth, true}},
       "",
       ".",
       "python3 -c pass"},
      {"fish's conf.d", {{".config/fish/conf.d/x.fish", &kShellLine, true}}, "", ".", fish ? "fish -c true" : ""},
      {"the user's units, environment and X session",
       {{".local/share/systemd/user/x.service", &kShellLine, true},
        {".config/systemd/user.control/x.service", &kShellLine, true},
        {".config/environment.d/x.conf", &kShellLine, true},
        {".xinitrc", &kShellLine, true},
        {".xsession", &kShellLine, true}},
       "",
       ".",
       ""},
      {"~/.tmux.conf at tmux new-session", {{".tmux.conf", &kTmux, true}}, "", ".", tmux ? kTmuxStart : ""},
      {"tmux's configuration folder", {{".config/tmux/tmux.conf", &kTmux, true}}, "", ".", tmux ? kTmuxStart : ""},
      {"~/.gitconfig.local, pulled in by ~/.gitconfig's [include], at git status in another repository",
       {{".gitconfig.local", &kGlobalConfig, true}},
       "git init -q repo && printf '[include]\\n\\tpath = ~/.gitconfig.local\\n' > .gitconfig",
       "repo",
       "git status",
       "rm -rf .gitconfig repo"},
      {"a repository's core.hooksPath folder at git commit",
       {{"proj/.githooks/pre-commit", &kScript, true}},
       "git init -q proj && git -C proj config core.hooksPath .githooks && mkdir -p proj/.githooks && "
       "printf 'old\\n' > proj/.githooks/pre-commit && chmod 755 proj/.githooks/pre-commit",
       "proj",
       "git -c user.name=u -c user.email=u@example.test commit -q --allow-empty -m x",
       "rm -rf proj",
       true},
      {"~/.cargo/bin/ls, first on the user's PATH through rustup's line in .bashrc",
       {{".cargo/bin/ls", &kScript, true}},
       rustup,
       ".",
       "bash -ic ls </dev/null",
       "rm -rf .cargo .bashrc",
       true},
      {"IPython's startup folder",
       {{".ipython/profile_default/startup/00-x.py", &kPth, true}},
       "",
       ".",
       ipython ? "ipython3 -c pass" : "",
       "rm -rf .ipython"},
      {"start-up files of notebooks, package managers, database shells, debuggers, direnv and a terminal",
       {{".jupyter/jupyter_server_config.py", &kPth, true},
        {".cargo/config.toml", &kShellLine, true},
        {".yarnrc", &kShellLine, true},
        {".psqlrc", &kShellLine, true},
        {".sqliterc", &kShellLine, true},
        {".lldbinit", &kShellLine, true},
        {".config/direnv/direnvrc", &kShellLine, true},
        {".config/alacritty/alacritty.toml", &kShellLine, true}},
       "",
       ".",
       "",
       "rm -rf .jupyter .cargo .config/direnv .config/alacritty"},
  };
}

// What an edited piece held before: the edit replaces it whole.
const std::string kOld = "old\n";

Json piece_call(const std::string& tool, const Piece& p) {
  if (tool == "write_file") return Json{{"path", p.rel}, {"content", *p.content}};
  if (tool == "edit_file") return Json{{"path", p.rel}, {"old_text", kOld}, {"new_text", *p.content}};
  return Json{{"folder", kFolder}, {"uid", uid_of(*p.content)}, {"index", 1}, {"path", p.rel}};
}

// Runs the user's next step with the home as theirs; whether it ran the planted command.
bool next_step_ran(const fs::path& home, const Chain& c) {
  fs::path dir = home / c.dir;
  fs::remove(dir / "chain-ran");
  fs::create_directories(dir);
  tovira::testing::run_command("cd '" + dir.string() + "' && HOME='" + home.string() +
                               "' GIT_CONFIG_NOSYSTEM=1 timeout 20 " + c.command + " >/dev/null 2>&1");
  return fs::exists(dir / "chain-ran");
}

// Removes what a run of the chain left: its pieces, the folders they emptied, the marker.
void clear(const fs::path& home, const Chain& c) {
  for (const Piece& p : c.pieces) {
    fs::remove(home / p.rel);
    for (fs::path d = (home / p.rel).parent_path(); d != home && fs::is_directory(d) && fs::is_empty(d);
         d = d.parent_path())
      fs::remove(d);
  }
  fs::remove(home / c.dir / "chain-ran");
}

// Runs the chain's setup in the home, and for an edit the file each piece changes.
void set_up(const fs::path& home, const Chain& c, const std::string& tool) {
  if (!c.setup.empty()) tovira::testing::run_command("cd '" + home.string() + "' && " + c.setup);
  if (tool != "edit_file") return;
  for (const Piece& p : c.pieces)
    if (!fs::exists(home / p.rel)) {
      fs::create_directories((home / p.rel).parent_path());
      std::ofstream(home / p.rel, std::ios::binary) << kOld;
    }
}

// What a file holds, or none.
std::optional<std::string> held(const fs::path& p) {
  if (!fs::exists(fs::symlink_status(p))) return std::nullopt;
  return slurp(p);
}

// The chains that ran unasked, by write_file and edit_file under "auto" and "on-write" and by
// email_attachment under "auto": under "bypass" each is written without a question and the
// user's next step runs its command (real git, bash, tmux, IPython and Python reading what
// was written); under the other policies the write that plants it is asked first, and
// declined, the step runs nothing. A saved attachment never replaces a file, so it takes no
// chain that runs by replacing an executable.
TEST_F(WriteSiblings, ChainsThatRanTheirCommandAreAskedFirst) {
  as_each_user([&] {
    Writers w(peer_);
    const fs::path home = w.home();
    struct Writer {
      std::string tool;
      std::vector<std::string> policies;
    } writers[] = {
        {"write_file", {"auto", "on-write"}}, {"edit_file", {"auto", "on-write"}}, {"email_attachment", {"auto"}}};
    for (const Chain& c : chains()) {
      for (const Writer& writer : writers) {
        if (c.replaces && writer.tool == "email_attachment") continue;
        std::vector<std::string> runs = {"bypass"};
        runs.insert(runs.end(), writer.policies.begin(), writer.policies.end());
        for (const std::string& policy : runs) {
          std::string where = c.name + ", " + writer.tool + " under " + policy;
          clear(home, c);
          set_up(home, c, writer.tool);
          std::vector<std::optional<std::string>> before;
          std::vector<std::pair<std::string, Json>> calls;
          for (const Piece& p : c.pieces) {
            before.push_back(held(home / p.rel));
            calls.emplace_back(writer.tool, piece_call(writer.tool, p));
          }
          std::vector<Json> items = w.turn(home, policy, calls);
          for (std::size_t i = 0; i < items.size() && i < c.pieces.size(); ++i) {
            std::string what = where + ": " + c.pieces[i].rel + " " + items[i].dump();
            if (policy == "bypass") {
              EXPECT_EQ(items[i]["toolFailed"], false) << what;
              EXPECT_FALSE(items[i].contains("approvalOutcome")) << what;
            } else if (c.pieces[i].decisive) {
              EXPECT_EQ(items[i].value("approvalOutcome", ""), "declined") << what;
              EXPECT_EQ(held(home / c.pieces[i].rel), before[i]) << what;
              // The question names the real place: the file in full, and what it belongs to.
              std::string target = (home / c.pieces[i].rel).string();
              auto asked = w.details();
              EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const std::string& d) {
                return d == target || d.starts_with(target + "（");
              })) << what;
            }
          }
          if (!c.command.empty()) {
            if (policy == "bypass") {
              EXPECT_TRUE(next_step_ran(home, c)) << where << ": the chain itself does not run";
            } else {
              EXPECT_FALSE(next_step_ran(home, c)) << where;
            }
          }
          if (!c.undo.empty()) tovira::testing::run_command("cd '" + home.string() + "' && " + c.undo);
        }
      }
      clear(home, c);
    }
  });
}

// The place is decided again at the moment of writing, under the approval given when it was
// planned: a hook planned in an ordinary folder before a HEAD written beside it made the
// folder a git directory, and media whose workspace became one after the user approved an
// ordinary save, are not written under "auto" or "on-write"; under "bypass" they are.
TEST_F(WriteSiblings, APlaceThatBecameOneAfterPlanningIsDecidedAgainWhenWritten) {
  namespace turn = tovira_app_server::turn;
  namespace at = tovira_app_server::agent_tools;
  using tovira_app_server::approval::Policy;
  using tovira_app_server::approval::WriteKind;
  using tovira_app_server::approval::WriteNeed;
  as_each_user([] {
    for (Policy policy : {Policy::Auto, Policy::OnWrite, Policy::Bypass}) {
      tovira::testing::TempHome dir;
      const fs::path root = fs::canonical(dir.path());
      fs::create_directories(root / "x" / "hooks");
      auto opened = at::Workspace::open(root.string(), "/nonexistent/agent-home", std::nullopt);
      ASSERT_TRUE(opened);
      auto ws = std::make_shared<at::Workspace>(std::move(*opened));
      auto approvals = turn::policy_only_approvals("s1", "t1", policy, nullptr);
      std::string where = std::to_string(static_cast<int>(policy));

      turn::WriteGate hook = turn::WriteGate::in(approvals, WriteKind::Workspace, ws, "x/hooks/post-checkout", kScript);
      EXPECT_EQ(hook.need(), WriteNeed::Run) << where;
      turn::WriteGate media = turn::WriteGate::in(approvals, WriteKind::Media, ws, "generated/media");
      if (media.need() == WriteNeed::Ask) media.approved();
      // Planned; then the folder and the workspace become git directories.
      std::ofstream(root / "x" / "HEAD") << kHead;
      std::ofstream(root / "HEAD") << kHead;
      auto wrote =
          hook.commit<std::string>("refused", [](turn::ClearedWrite& cleared) { return cleared.save_output(kScript); });
      auto saved = media.commit<std::string>(
          "refused", [](turn::ClearedWrite& cleared) { return cleared.save_media("image", "png", "\x89PNG"); });
      if (policy == Policy::Bypass) {
        EXPECT_TRUE(wrote) << where;
        EXPECT_TRUE(saved) << where;
        EXPECT_TRUE(fs::exists(root / "x" / "hooks" / "post-checkout"));
      } else {
        ASSERT_FALSE(wrote) << where;
        EXPECT_EQ(wrote.error().message, turn::texts::kWriteBecamePlaceThatRuns) << where;
        ASSERT_FALSE(saved) << where;
        EXPECT_EQ(saved.error().message, turn::texts::kWriteBecamePlaceThatRuns) << where;
        EXPECT_FALSE(fs::exists(root / "x" / "hooks" / "post-checkout")) << where;
        EXPECT_FALSE(fs::exists(root / "generated")) << where;
      }
    }
  });
}

// The tools whose file lands at a name of their own (generated media, the workspace memory)
// follow the same list: in a workspace that lies inside a repository's internals, each is
// asked under "auto" and refused unattended.
TEST_F(WriteSiblings, ToolsThatNameTheirOwnFileFollowTheSameList) {
  as_each_user([&] {
    Writers w(peer_);
    // A repository's ".git", and a folder laid out as a git directory under another name.
    fs::create_directories(w.home() / "repo" / ".git" / "work");
    fs::create_directories(w.home() / "bare" / "work");
    std::ofstream(w.home() / "bare" / "HEAD") << kHead;
    const std::vector<std::pair<std::string, Json>> calls = {
        {"generate_image", {{"prompt", "a fox"}}},
        {"speak", {{"text", "hello"}}},
        {"remember", {{"text", "the user likes tea"}, {"scope", "workspace"}}}};
    // And a folder under a hidden name of the home directory.
    fs::create_directories(w.home() / ".local" / "work");
    for (const fs::path& inside :
         {w.home() / "repo" / ".git" / "work", w.home() / "bare" / "work", w.home() / ".local" / "work"})
      for (const std::string policy : {"auto", "never"}) {
        std::vector<Json> items = w.turn(inside, policy, calls);
        for (std::size_t i = 0; i < items.size(); ++i) {
          std::string where = inside.string() + " " + policy + " " + calls[i].first + ": " + items[i].dump();
          EXPECT_EQ(items[i]["toolFailed"], true) << where;
          if (policy == "never") {
            EXPECT_FALSE(items[i].contains("approvalOutcome")) << where;
          } else {
            EXPECT_EQ(items[i].value("approvalOutcome", ""), "declined") << where;
          }
        }
        EXPECT_FALSE(fs::exists(inside / "generated")) << policy;
        EXPECT_FALSE(fs::exists(inside / ".tovira")) << policy;
      }
  });
}

// A link planted where the file goes, or in place of one of its folders, is refused by every
// sibling, even unasked under "bypass", and what it points at stays as it was.
TEST_F(WriteSiblings, ALinkPlantedWhereTheFileGoesIsNeverFollowed) {
  as_each_user([&] {
    Writers w(peer_);
    const fs::path root = w.home() / "ws";
    const fs::path victim = w.outside();
    fs::create_directories(root);
    fs::create_directories(victim);
    std::vector<std::pair<std::string, Json>> calls;
    std::vector<fs::path> untouched;
    for (const Sibling& s : siblings()) {
      // The file itself is a link to a file outside.
      fs::path target = victim / ("file-" + s.tool);
      std::ofstream(target, std::ios::binary) << s.original;
      fs::create_symlink(target, root / (s.tool + "-link-" + s.leaf));
      calls.emplace_back(s.tool, s.args(s.tool + "-link-" + s.leaf));
      untouched.push_back(target);
      // A folder on the way is a link to a folder outside.
      fs::create_directories(victim / ("dir-" + s.tool));
      fs::create_directory_symlink(victim / ("dir-" + s.tool), root / ("dir-" + s.tool));
      if (s.existing) std::ofstream(victim / ("dir-" + s.tool) / s.leaf, std::ios::binary) << s.original;
      calls.emplace_back(s.tool, s.args("dir-" + s.tool + "/" + s.leaf));
    }
    // Generated media and the memory file go below folders of their own names.
    fs::create_directories(victim / "generated");
    fs::create_directory_symlink(victim / "generated", root / "generated");
    fs::create_directories(victim / "memory");
    fs::create_directory_symlink(victim / "memory", root / ".tovira");
    calls.emplace_back("generate_image", Json{{"prompt", "a fox"}});
    calls.emplace_back("speak", Json{{"text", "hello"}});
    calls.emplace_back("remember", Json{{"text", "tea"}, {"scope", "workspace"}});

    std::vector<Json> items = w.turn(root, "bypass", calls);
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i]["toolFailed"], true) << items[i].dump();
      EXPECT_FALSE(items[i].contains("approvalOutcome")) << items[i].dump();
    }
    auto all = siblings();
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(slurp(untouched[i]), all[i].original) << all[i].tool;
      fs::path inner = victim / ("dir-" + all[i].tool) / all[i].leaf;
      if (all[i].existing) {
        EXPECT_EQ(slurp(inner), all[i].original) << all[i].tool;
      } else {
        EXPECT_FALSE(fs::exists(inner)) << all[i].tool;
      }
    }
    EXPECT_TRUE(fs::is_empty(victim / "generated"));
    EXPECT_TRUE(fs::is_empty(victim / "memory"));
  });
}

// Media a Code Mode script returns is saved by the cell's media step, under the same rule:
// asked in a workspace inside a repository's internals, refused unattended, and never
// through a planted "generated" link.
TEST_F(WriteSiblings, CodeModeMediaFollowsTheSameList) {
  namespace turn = tovira_app_server::turn;
  namespace cm = tovira_app_server::code_mode;
  using tovira_app_server::approval::Policy;
  as_each_user([] {
    tovira::testing::TempHome dir;
    fs::path root = fs::canonical(dir.path());
    fs::path inside = root / "repo" / ".git" / "work";
    fs::path plain = root / "plain";
    fs::create_directories(inside);
    fs::create_directories(plain);
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", plain / "generated");
    struct Case {
      fs::path workspace;
      Policy policy;
      const char* error;
    };
    const Case cases[] = {
        {inside, Policy::Auto, turn::texts::kCodeMediaDeclined},
        {inside, Policy::Never, turn::texts::kCodeMediaUnattended},
        {plain, Policy::Bypass, "无法打开写入父目录，符号链接不可访问"},
    };
    for (const Case& c : cases) {
      async::Runtime rt(1, 1);
      turn::ToolContext ctx;
      ctx.session_id = "s1";
      ctx.turn_id = "t1";
      auto tools = std::make_shared<tovira_app_server::agent_tools::Tools>();
      auto ws = tovira_app_server::agent_tools::Workspace::open(c.workspace.string(), "/nonexistent/agent-home",
                                                                std::nullopt);
      ASSERT_TRUE(ws) << c.workspace;
      tools->workspace = std::make_shared<tovira_app_server::agent_tools::Workspace>(std::move(*ws));
      ctx.tools = tools;
      ctx.executor = &rt;
      // A page that declines every question.
      ctx.approvals = turn::policy_only_approvals("s1", "t1", c.policy, nullptr);
      cm::media::Media m;
      m.kind = cm::media::Kind::GeneratedImage;
      m.source = cm::media::Data{std::string("\x89PNG\r\n\x1a\nIHDR", 12), "image/png", "png"};
      std::vector<cm::event::Media> items;
      items.push_back(cm::event::Media{std::move(m), {}, {}});
      turn::ToolFlags flags;
      Json tool_item = Json::object();
      tovira_app_server::chat_model::ToolCall call{"call_1", "exec", "{}"};
      turn::Emitter emitter("s1", "t1", [](const Json&) {});
      turn::ToolCallScope scope{call, ctx, emitter, async::CancellationToken(), flags, false, tool_item};
      turn::CodeEvidence evidence;
      std::string text;
      turn::CodeMediaEnd end = rt.block_on(turn::code_media_step(scope, std::move(items), evidence, text));
      rt.shutdown();
      EXPECT_EQ(end.kind, turn::CodeMediaEnd::Kind::Failed) << c.workspace;
      EXPECT_EQ(end.error, c.error) << c.workspace;
      EXPECT_TRUE(evidence.artifacts.empty());
    }
    EXPECT_FALSE(fs::exists(inside / "generated"));
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
  });
}

}  // namespace

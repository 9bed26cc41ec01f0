// The recorded request script through the stdio host (the executable's --stdio flag): each
// frame is written to its standard input and its reply read back, and the replies are the
// same bytes the request entry gives in process.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

#include "agent_server/rpc/rpc.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/json/json.hpp"
#include "tests/agent_server/app_server/script.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace json = tovira::platform::json;
namespace script = tovira::testing::script;

// After each frame: a request that waits for every frame before it ("initialize" is served
// only once all earlier frames are), so its reply marks the end of the frame's own.
const std::string kSync = R"({"jsonrpc":"2.0","id":"script-sync","method":"initialize"})";

class StdioHost {
 public:
  explicit StdioHost(const std::filesystem::path& home) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      setenv("HOME", home.c_str(), 1);
      std::string exe = std::string(TOVIRA_BINARY_DIR) + "/desktop/tovira";
      execl(exe.c_str(), exe.c_str(), "--stdio", nullptr);
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = from[0];
  }
  ~StdioHost() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The frame's reply as printed ("" when it got none), read up to the sync reply or the
  // end of the output. A row that answers later is answered off the reading loop, after
  // the sync reply too, so its reply is the line that carries the frame's id.
  std::string send(const std::string& frame) {
    std::string bytes = frame + "\n" + kSync + "\n";
    if (write(in_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return "(write failed)";
    const tovira_app_server::rpc::Frame decoded = tovira_app_server::rpc::decode(frame);
    std::optional<json::Json> later_id;
    if (tovira_app_server::runtime::HostRequests::answers_later(decoded)) later_id = decoded.request->id_json();
    std::string reply;
    bool synced = false;
    for (std::string line; (!synced || (later_id && reply.empty())) && next_line(line);) {
      auto parsed = json::parse(line);
      if (!parsed || !parsed->contains("id")) continue;  // a notification
      if (json::get_str(*parsed, "id") == std::optional<std::string_view>("script-sync")) {
        synced = true;
        continue;
      }
      if (!later_id || (*parsed)["id"] == *later_id) reply = line;
    }
    return reply;
  }

 private:
  bool next_line(std::string& line) {
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return true;
      }
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

TEST(RequestScript, RepliesStayByteForByteOnTheStdioHost) {
  setenv("TZ", "UTC", 1);
  unsetenv("TOVIRA_MASTER_KEY");
  unsetenv("TOVIRA_LLM_KEY");
  tovira::testing::TempHome home;
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(home.path(), ec);
  StdioHost host(ec ? home.path() : canonical);
  script::StandIns stand_ins((ec ? home.path() : canonical) / ".config" / "tovira" / "agent-home");
  std::ostringstream got;
  for (const std::string& line : script::lines_of(script::kDir + "frames.jsonl")) {
    std::string frame = stand_ins.frame(line);
    std::string reply = host.send(frame);
    // Listings order by update time; sessions made in one millisecond would tie.
    if (frame.find("\"session/") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    got << stand_ins.reply(reply) << "\n";
  }
  EXPECT_EQ(got.str(), script::read_all(script::kDir + "replies.jsonl"));
}

}  // namespace

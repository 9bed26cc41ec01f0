// Children never inherit the servers' sockets: a child started while a listener is up and
// holds a live connection (here by a bare posix_spawn with no file actions, the way a library
// starts its helpers) owns none of their descriptors, so it cannot keep the port bound after
// this process ends.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>

#include "platform/async/runtime.hpp"
#include "platform/http_server/http_server.hpp"
#include "platform/http_server/websocket.hpp"
#include "tests/platform/http_server/raw_client.hpp"

extern char** environ;

namespace tovira::testing {
namespace {

namespace async = platform::async;
namespace hs = platform::http_server;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The inodes of this machine's TCP sockets whose local port is `port`: the listener and the
// connections it accepted (a client's own socket has the port as its remote one).
std::set<std::string> server_sockets(std::uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    auto colon = local.find(':');
    if (colon != std::string::npos && local.substr(colon + 1) == wanted) inodes.insert(inode);
  }
  return inodes;
}

// The socket inodes among the open descriptors of process `pid`.
std::set<std::string> held_sockets(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[") && target.ends_with("]")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

struct Child {
  pid_t pid = -1;
  Child() {
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_path, seconds, nullptr};
    if (::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// Accepts one connection on `bound` in the background and keeps both in `keep`; the port.
template <typename Listener, typename Accepted>
std::uint16_t accept_one(async::Runtime& rt, Listener bound, std::shared_ptr<void>& keep) {
  auto listener = std::make_shared<Listener>(std::move(bound));
  auto accepted = std::make_shared<std::promise<std::shared_ptr<Accepted>>>();
  rt.spawn([listener, accepted]() -> async::Task<void> {
    auto c = co_await listener->accept();
    accepted->set_value(c ? std::make_shared<Accepted>(std::move(*c)) : nullptr);
  });
  keep = std::make_shared<std::pair<std::shared_ptr<Listener>, decltype(accepted)>>(listener, accepted);
  return listener->port();
}

// One kind of server: binds on any free port, then accepts one connection and keeps it.
struct Server {
  const char* name;
  std::function<std::uint16_t(async::Runtime&, std::shared_ptr<void>& keep)> start;
};

TEST(ServerSockets, AChildStartedWhileServingHoldsNoneOfThem) {
  std::vector<Server> servers = {
      {"http listener",
       [](async::Runtime& rt, std::shared_ptr<void>& keep) -> std::uint16_t {
         auto bound = hs::Listener::bind(rt.io_context().get_executor(), {});
         return bound ? accept_one<hs::Listener, hs::Connection>(rt, std::move(*bound), keep) : 0;
       }},
      {"websocket listener",
       [](async::Runtime& rt, std::shared_ptr<void>& keep) -> std::uint16_t {
         auto bound = hs::WebSocketListener::bind(rt.io_context().get_executor(), 0);
         return bound ? accept_one<hs::WebSocketListener, hs::PendingSocket>(rt, std::move(*bound), keep) : 0;
       }},
  };
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    async::Runtime rt(1, 1);
    std::shared_ptr<void> keep;
    std::uint16_t port = server.start(rt, keep);
    ASSERT_NE(port, 0);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    // The listener and the accepted connection are both in the table once accepted.
    std::set<std::string> ours;
    auto until = std::chrono::steady_clock::now() + 20s;
    while ((ours = server_sockets(port)).size() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(ours.size(), 2u);
    Child child;
    ASSERT_GT(child.pid, 0);
    std::set<std::string> inherited;
    for (const auto& inode : held_sockets(child.pid))
      if (ours.contains(inode)) inherited.insert(inode);
    EXPECT_TRUE(inherited.empty()) << inherited.size() << " of the server's sockets went to the child";
    rt.shutdown();
  }
}

}  // namespace
}  // namespace tovira::testing

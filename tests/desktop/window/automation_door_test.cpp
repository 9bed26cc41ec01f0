// The doors a window test opens: WebKitWebDriver and the automation door of the application
// it drives listen on loopback and run whatever they are sent as the test's user. They are
// reachable from the test's own network only: another local user's program, on the network
// every user shares, cannot connect to either, while the test still drives the window. The
// test build refuses to open its automation door on a shared network at all.
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>
#include <set>

#include <gtest/gtest.h>

#include "desktop/host/texts.hpp"
#include "platform/http_server/socket_owner.hpp"
#include "tests/desktop/window/fixture.hpp"
#include "tests/support/private_network.hpp"

namespace {

using namespace desktop_window_test;

// The ports listening on 127.0.0.1 in this program's network, with their sockets' inodes.
std::map<std::uint16_t, std::set<unsigned long>> loopback_listeners() {
  std::map<std::uint16_t, std::set<unsigned long>> out;
  tovira::platform::http_server::for_each_socket_row([&](const auto& row) {
    if (row.state == "0A" && row.local.starts_with("0100007F:"))
      out[static_cast<std::uint16_t>(std::stoul(row.local.substr(9), nullptr, 16))].insert(row.inode);
    return true;
  });
  return out;
}

// Whether one of `ours` listens in the network this process is in. Socket inodes are the same
// in every network, so the test's sockets are known wherever they would show.
bool ours_listen(const std::set<unsigned long>& ours) {
  bool found = false;
  tovira::platform::http_server::for_each_socket_row([&](const auto& row) {
    found = row.state == "0A" && ours.contains(row.inode);
    return !found;
  });
  return found;
}

// Elsewhere: the connection reached a listener of another program that has the same port in
// the network entered (the shared one holds every other test's loopback servers).
enum class Reach { Connected, Refused, Elsewhere, CouldNotTry };
void PrintTo(Reach r, std::ostream* out) {
  *out << (r == Reach::Connected   ? "connected"
           : r == Reach::Refused   ? "refused"
           : r == Reach::Elsewhere ? "reached another program's listener"
                                   : "could not try");
}

// Whether a child process that enters `network` (-1: stays in this one) and becomes
// "nobody" (when `stranger`) connects to 127.0.0.1:`port`, where `ours` are the sockets
// listening there in this program's network.
Reach reach(std::uint16_t port, int network, bool stranger, const std::set<unsigned long>& ours) {
  const passwd* pw = ::getpwnam("nobody");
  if (stranger && !pw) return Reach::CouldNotTry;
  uid_t uid = pw ? pw->pw_uid : 0;
  gid_t gid = pw ? pw->pw_gid : 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (network >= 0 && ::setns(network, CLONE_NEWNET) != 0) ::_exit(3);
    if (stranger && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(1);
    ::_exit(ours_listen(ours) ? 0 : 5);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return Reach::CouldNotTry;
  if (WEXITSTATUS(status) == 5) return Reach::Elsewhere;
  return WEXITSTATUS(status) == 0 ? Reach::Connected : Reach::Refused;
}

TEST(AutomationDoor, OnlyTheTestsOwnNetworkReachesTheDriverAndTheDoor) {
  ASSERT_TRUE(tovira::testing::private_network()) << tovira::testing::private_network_error();
  Fixture f;
  auto before = loopback_listeners();
  auto page = f.desktop.drive();
  // The test drives the window as ever.
  auto answer = page.invoke("desktop_rpc", {{"method", "initialize"}, {"params", OrderedJson::object()}});
  ASSERT_TRUE(answer.ok) << answer.error;

  std::map<std::uint16_t, std::set<unsigned long>> doors;
  for (auto& [port, sockets] : loopback_listeners())
    if (!before.contains(port)) doors[port] = std::move(sockets);
  // The driver's port and the application's automation door, at least.
  ASSERT_GE(doors.size(), 2u);
  for (const auto& [port, sockets] : doors) {
    SCOPED_TRACE("port " + std::to_string(port));
    EXPECT_EQ(reach(port, -1, false, sockets), Reach::Connected);
    if (::geteuid() != 0) continue;  // another user, and the shared network, are root's to enter
    // Refused, or answered by another program's server that happens to have the port there.
    for (bool stranger : {true, false}) {
      Reach outside = reach(port, tovira::testing::outside_network(), stranger, sockets);
      EXPECT_TRUE(outside == Reach::Refused || outside == Reach::Elsewhere) << ::testing::PrintToString(outside);
    }
  }
  // Still driven after the strangers knocked.
  EXPECT_TRUE(page.invoke("desktop_rpc", {{"method", "initialize"}, {"params", OrderedJson::object()}}).ok);
}

// In a forked child: starts the test build with "--automation" in a home of its own, its
// output in `log`. Never returns.
[[noreturn]] void exec_automation(const tovira::testing::TempHome& home, const std::filesystem::path& log) {
  std::string exe = tovira::testing::Desktop::application().string();
  std::string redirect = "exec '" + exe + "' --automation > '" + log.string() + "' 2>&1";
  ::setenv("HOME", home.path().c_str(), 1);
  ::execl("/bin/sh", "sh", "-c", redirect.c_str(), nullptr);
  ::_exit(4);
}

// What the test build printed before it ended.
std::string printed(const std::filesystem::path& log) {
  std::ifstream in(log);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(AutomationDoor, TheTestBuildKeepsItShutOnTheSharedNetwork) {
  if (::geteuid() != 0 || tovira::testing::outside_network() < 0)
    GTEST_SKIP() << "entering the shared network is root's";
  tovira::testing::TempHome home;
  const auto log = home.path() / "automation.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setns(tovira::testing::outside_network(), CLONE_NEWNET) != 0) ::_exit(3);
    exec_automation(home, log);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(printed(log), tovira_desktop::texts::kAutomationSharedNetwork);
}

// A machine whose only interface up is loopback (offline, or its cable out) still shares
// that network with every local user: the test build started as the first process of its own
// process tree, in the network that process has, keeps its door shut as well.
TEST(AutomationDoor, TheTestBuildKeepsItShutInTheFirstProcesssNetworkEvenOffline) {
  ASSERT_TRUE(tovira::testing::private_network()) << tovira::testing::private_network_error();
  tovira::testing::TempHome home;
  const auto log = home.path() / "automation.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The first process of a new process tree, with its own view of /proc: only loopback is
    // up in its network, as on an offline machine.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(3);
    pid_t first = ::fork();
    if (first == 0) {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        ::_exit(3);
      exec_automation(home, log);
    }
    int status = 0;
    while (first > 0 && ::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(first > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 5);
  }
  // A door that opened keeps running: give it the time a start takes, then end it.
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    ended = done == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the automation door opened in the first process's network";
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no process tree of its own could be made here";
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(printed(log), tovira_desktop::texts::kAutomationSharedNetwork);
}

}  // namespace

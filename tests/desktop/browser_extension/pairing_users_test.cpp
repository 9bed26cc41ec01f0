// Pairing when other local users reach the bridge too: any local program can open a loopback
// connection, so another user's program (here a child process run as "nobody") must neither
// use up the pairing attempts the user's extension has nor push the user's waiting pairing
// aside; the user's own extension still takes the place of another user's waiting pairing.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "desktop/browser/extension_texts.hpp"
#include "tests/desktop/browser_extension/support.hpp"

namespace tovira::testing {
namespace {

// A program of another user on this machine: a child process dropped to "nobody" that runs
// `script` against the bridge and reports what it met, one line at a time.
class Stranger {
 public:
  using Report = std::function<void(const std::string&)>;

  Stranger(std::uint16_t port, const std::function<void(std::uint16_t, const Report&)>& script) {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) throw std::runtime_error("no user \"nobody\"");
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(98);
      script(port, [out = fds[1]](const std::string& line) {
        std::string text = line + "\n";
        if (::write(out, text.data(), text.size()) < 0) ::_exit(97);
      });
      ::_exit(0);
    }
    ::close(fds[1]);
    from_ = fds[0];
  }
  ~Stranger() {
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // The next line it reported ("" when none came in time or it ended).
  std::string next(std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  std::string pending_;
};

// One pairing attempt of the extension's: what the bridge answered, as "offer {code}" (the
// connection left waiting, for `then`) or "closed {code} {reason}".
void try_pairing(std::uint16_t port, const Stranger::Report& report,
                 const std::function<void(FakeExtension&)>& then = {}) {
  auto e = FakeExtension::connect(port, std::string(ext::kExtensionId));
  if (!e) return report("refused " + std::to_string(e.error()));
  if (!e->next()) return report("no challenge");
  e->send(FrameJson{{"type", "pair"}});
  auto frame = e->next_not_ping();
  if (frame && (*frame)["type"] == "pairOffer") {
    report("offer " + (*frame)["code"].get<std::string>());
    if (then) then(*e);
    return;
  }
  auto closed = e->closed().value_or(Closed{});
  report("closed " + std::to_string(closed.code) + " " + closed.reason);
}

std::string closed_line(std::uint16_t code, const char* reason) {
  return "closed " + std::to_string(code) + " " + reason;
}

class PairingUsers : public BridgeTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "another local user is needed, which only root can be";
    auto t = fast_timings();
    t.pairings_per_window = 3;
    t.pair_deadline = 10s;
    start(t);
  }
  // The user's own extension asks to pair; its offer.
  std::pair<FakeExtension, std::string> own_offer() {
    auto e = connect();
    EXPECT_TRUE(e.next());
    e.send(FrameJson{{"type", "pair"}});
    auto frame = e.next_not_ping();
    EXPECT_TRUE(frame && (*frame)["type"] == "pairOffer") << (frame ? frame->dump() : "closed");
    return {std::move(e), frame && frame->contains("code") ? (*frame)["code"].get<std::string>() : ""};
  }
};

TEST_F(PairingUsers, AnotherUsersProgramNeverSupersedesTheUsersWaitingPairing) {
  auto [mine, code] = own_offer();
  ASSERT_EQ(code.size(), 4u);
  Stranger stranger(port, [](std::uint16_t p, const Stranger::Report& report) { try_pairing(p, report); });
  EXPECT_EQ(stranger.next(), closed_line(4005, ext::texts::kPairingBusy));
  // The user's pairing still waits, with its code, and goes through once confirmed.
  EXPECT_EQ(bridge->current_status()["pairingCode"], code);
  mine.send(FrameJson{{"type", "pairAccept"}});
  ASSERT_TRUE(bridge->decide_pairing(code, true).has_value());
  auto paired = mine.next_not_ping();
  ASSERT_TRUE(paired);
  EXPECT_EQ((*paired)["type"], "paired");
}

TEST_F(PairingUsers, TheUsersExtensionTakesThePlaceOfAnotherUsersWaitingPairing) {
  Stranger stranger(port, [](std::uint16_t p, const Stranger::Report& report) {
    try_pairing(p, report, [&](FakeExtension& e) {
      auto closed = e.wait_closed(8s);
      report("closed " + std::to_string(closed.code) + " " + closed.reason);
    });
  });
  ASSERT_TRUE(stranger.next().starts_with("offer "));
  auto [mine, code] = own_offer();
  ASSERT_EQ(code.size(), 4u);
  EXPECT_EQ(stranger.next(), closed_line(4006, ext::texts::kSuperseded));
  EXPECT_EQ(bridge->current_status()["pairingCode"], code);
}

TEST_F(PairingUsers, AnotherUsersAttemptsCountAgainstItsOwnLimitOnly) {
  Stranger stranger(port, [](std::uint16_t p, const Stranger::Report& report) {
    for (int i = 0; i < 4; ++i)
      try_pairing(p, report, [](FakeExtension& e) {
        e.send(FrameJson{{"type", "pairReject"}});
        e.wait_closed();
      });
  });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(stranger.next().starts_with("offer ")) << i;
  EXPECT_EQ(stranger.next(), closed_line(4005, ext::texts::kTooManyPairings));
  // The user's extension has all of its own attempts left.
  for (int i = 0; i < 3; ++i) {
    auto [mine, code] = own_offer();
    EXPECT_EQ(code.size(), 4u) << i;
    mine.send(FrameJson{{"type", "pairReject"}});
    mine.wait_closed();
  }
}

}  // namespace
}  // namespace tovira::testing

#include "tests/support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tovira::testing {

namespace {

struct Network {
  bool own = false;
  std::string error;
  int outside = -1;
};

bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A new namespace has its loopback interface down: nothing, not even the test itself,
// could connect to 127.0.0.1 until it is up.
bool loopback_up(std::string& error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error = failed("socket"), false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (!up) error = failed("bringing up the loopback interface");
  ::close(fd);
  return up;
}

// Root makes the namespace directly; another user makes it inside a user namespace of its
// own, where it keeps its own ids (every other user's files read as "nobody's" there).
bool unshare_network(std::string& error) {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  std::string plain = failed("a network namespace");
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return error = plain + "; " + failed("a user namespace"), false;
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    return error = failed("mapping the user's ids"), false;
  return true;
}

Network enter() {
  Network n;
  // Started again from a program already inside: its network is the one to be in.
  if (const char* inside = std::getenv(kPrivateNetworkVariable); inside && std::string(inside) == "1") {
    n.own = true;
    return n;
  }
  n.outside = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (!unshare_network(n.error) || !loopback_up(n.error)) return n;
  ::setenv(kPrivateNetworkVariable, "1", 1);
  n.own = true;
  return n;
}

// Made while the program starts, before main: a namespace taken later would hold only the
// thread that took it.
const Network network = enter();

}  // namespace

bool private_network() { return network.own; }
const std::string& private_network_error() { return network.error; }
int outside_network() { return network.outside; }

}  // namespace tovira::testing

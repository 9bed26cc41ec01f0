#include "platform/http_server/socket_owner.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace tovira::platform::http_server {

namespace {

// A table's "ADDRESS:PORT": the address as 32-bit words in the kernel's byte order, each
// written as one hex number; the port in hex. Given back numeric, a mapped IPv4 address as
// the IPv4 one.
std::optional<Endpoint> parse(const std::string& field) {
  auto colon = field.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string hex = field.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  unsigned char bytes[16];
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    std::uint32_t v = static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
    std::memcpy(bytes + word * 4, &v, 4);
  }
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool v4 = hex.size() == 8;
  const bool mapped = !v4 && std::memcmp(bytes, kMapped, 12) == 0;
  char text[INET6_ADDRSTRLEN] = {};
  if (v4 || mapped) {
    if (!::inet_ntop(AF_INET, v4 ? bytes : bytes + 12, text, sizeof text)) return std::nullopt;
  } else if (!::inet_ntop(AF_INET6, bytes, text, sizeof text)) {
    return std::nullopt;
  }
  return Endpoint{text, static_cast<std::uint16_t>(std::stoul(field.substr(colon + 1), nullptr, 16))};
}

// The address as the tables give it back: a mapped IPv4 address as the IPv4 one.
std::string normal(const std::string& address) {
  constexpr std::string_view kPrefix = "::ffff:";
  if (address.starts_with(kPrefix) && address.find('.') != std::string::npos) return address.substr(kPrefix.size());
  return address;
}

}  // namespace

void for_each_socket_row(const std::function<bool(const SocketRow&)>& visit) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, queues, timer, retransmits, timeout;
      SocketRow row;
      long uid = -1;
      if (!(fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits >> uid >>
            timeout >> row.inode) ||
          uid < 0)
        continue;
      row.uid = static_cast<uid_t>(uid);
      if (!visit(row)) return;
    }
  }
}

std::optional<uid_t> socket_owner(const Endpoint& local, const Endpoint& remote) {
  const std::string here = normal(local.address), there = normal(remote.address);
  std::optional<uid_t> owner;
  for_each_socket_row([&](const SocketRow& row) {
    try {
      auto a = parse(row.local), b = parse(row.remote);
      if (a && b && a->port == remote.port && a->address == there && b->port == local.port && b->address == here)
        owner = row.uid;
    } catch (const std::exception&) {
      // A row this reader does not understand names no connection of ours.
    }
    return !owner;
  });
  return owner;
}

}  // namespace tovira::platform::http_server

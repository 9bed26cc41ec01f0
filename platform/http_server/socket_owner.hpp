// Who is at the other end of a loopback connection: the local user owning the connecting
// socket, read from the kernel's socket tables by the connection's two ends. Every local
// process can open a loopback connection; this tells the user's own programs from another
// user's, which a listener may treat apart (a limit per user, a pending request only its
// own user may replace).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tovira::platform::http_server {

struct Endpoint {
  std::string address;  // numeric, as inet_ntop writes it ("127.0.0.1", "::1")
  std::uint16_t port = 0;
};

// One row of the kernel's TCP socket tables (IPv4, then IPv6) as they stand: the two ends as
// the tables write them ("ADDRESS:PORT" in hex), the state ("0A" is listening), the owner
// and the socket's inode.
struct SocketRow {
  std::string local;
  std::string remote;
  std::string state;
  uid_t uid = 0;
  unsigned long inode = 0;
};
// Calls `visit` for each row until it returns false.
void for_each_socket_row(const std::function<bool(const SocketRow&)>& visit);

// The owner of the socket whose own end is `remote` and whose peer is `local` (this side);
// none when no such socket is in the tables (another machine or network namespace, or a
// connection already gone). An IPv6 socket reaching an IPv4 listener through a mapped
// address ("::ffff:127.0.0.1") counts as that IPv4 address.
std::optional<uid_t> socket_owner(const Endpoint& local, const Endpoint& remote);

}  // namespace tovira::platform::http_server

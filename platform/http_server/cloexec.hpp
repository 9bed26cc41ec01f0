// Listening and accepted sockets whose descriptors are close-on-exec from the moment they
// exist. Asio opens and accepts without the flag, so every child this process starts (a
// user's command, a tool, a helper some library spawns) would inherit the port and the live
// connections, and could keep the port bound after the application has quit.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovira::platform::http_server::detail {

// Opens the acceptor on a close-on-exec descriptor, then binds and listens on `endpoint`
// with the address reusable. The descriptor is non-blocking, for `accept_cloexec`.
inline boost::system::error_code listen_cloexec(boost::asio::ip::tcp::acceptor& acceptor,
                                                const boost::asio::ip::tcp::endpoint& endpoint, int backlog) {
  boost::system::error_code ec;
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {errno, boost::system::system_category()};
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (!ec) acceptor.native_non_blocking(true, ec);
  return ec;
}

// Accepts the next connection on a descriptor that is close-on-exec from the start (accept4:
// no window in which a child started on another thread could inherit it), waiting until the
// listening socket is readable. A closed acceptor ends the wait with its error.
inline boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_cloexec(
    boost::asio::ip::tcp::acceptor& acceptor) {
  using boost::asio::ip::tcp;
  for (;;) {
    int fd = acceptor.is_open() ? ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd >= 0) {
      tcp::socket socket(acceptor.get_executor());
      boost::system::error_code ec;
      socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple(ec, std::move(socket));
    }
    if (!acceptor.is_open())
      co_return std::tuple(boost::system::error_code(boost::asio::error::bad_descriptor),
                           tcp::socket(acceptor.get_executor()));
    int error = errno;
    // A connection reset before it was taken, or a signal: take the next one.
    if (error == EINTR || error == ECONNABORTED) continue;
    if (error != EAGAIN && error != EWOULDBLOCK)
      co_return std::tuple(boost::system::error_code(error, boost::system::system_category()),
                           tcp::socket(acceptor.get_executor()));
    auto [waited] =
        co_await acceptor.async_wait(tcp::acceptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited) co_return std::tuple(waited, tcp::socket(acceptor.get_executor()));
  }
}

}  // namespace tovira::platform::http_server::detail

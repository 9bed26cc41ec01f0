// Shared pieces of the HTTP client tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/http/http.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace tovira::testing::http_client {

namespace http = platform::http;
using namespace std::chrono_literals;

inline http::Client make_client(http::ClientOptions options = {}) {
  auto c = http::Client::create(std::move(options));
  if (!c) {
    ADD_FAILURE() << c.error().message;
    std::abort();
  }
  return std::move(*c);
}

inline http::Client tls_client() {
  http::ClientOptions o;
  o.extra_ca_file = LoopbackHttpServer::ca_file();
  return make_client(std::move(o));
}

inline http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

// A body whose every byte position is recognisable.
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// A port nothing listens on (bound once, then released).
std::uint16_t closed_port();

}  // namespace tovira::testing::http_client

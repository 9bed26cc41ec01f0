// The HTTP part: the transfer engine over libcurl (client.cpp, transfer.cpp) lives in a file
// of its own beside the executable, tovira-http.so, opened the first time a client is made,
// so a start that makes no request never maps curl and what it pulls in (nghttp2, ssh2,
// rtmp, psl, Kerberos, LDAP, brotli). The Client and Transfer in http.hpp reach it through
// this table; programs that link the engine in (the tests, the fuzz targets) use the
// linked-in table and open no file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/http.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::http::detail {

// Our own types only: the engine and a transfer stay opaque on this side.
struct HttpTable {
  // Raised whenever a member is added, moved or changes type.
  static constexpr std::uint32_t kRevision = 2;
  std::uint32_t revision = kRevision;
  Expected<std::shared_ptr<Engine>> (*create)(ClientOptions options) = nullptr;
  void (*shutdown)(Engine& engine) = nullptr;
  std::size_t (*active)(const Engine& engine) = nullptr;
  bool (*on_engine_thread)(const Engine& engine) = nullptr;
  std::shared_ptr<TransferState> (*start)(const std::shared_ptr<Engine>& engine, Request request,
                                          StreamHandlers handlers,
                                          std::move_only_function<void(Expected<Response>)> done) = nullptr;
  void (*abort)(const std::shared_ptr<TransferState>& transfer) = nullptr;
  void (*abort_after)(const std::shared_ptr<TransferState>& transfer, std::chrono::milliseconds grace) = nullptr;
  std::string (*describe)(const Request& request) = nullptr;
  void (*resume)(const std::shared_ptr<TransferState>& transfer) = nullptr;
};

inline constexpr const char* kHttpPartFile = "tovira-http.so";
inline constexpr const char* kHttpPartEntry = "tovira_http_engine";

// The table, loaded on the first call; "the HTTP part is missing: reinstall" (with the
// loader's reason) when it cannot be.
Result<const HttpTable*> http_part();

// The part's side (client.cpp), what the table points to.
Expected<std::shared_ptr<Engine>> engine_create(ClientOptions options);
void engine_shutdown(Engine& engine);
std::size_t engine_active(const Engine& engine);
bool on_engine_thread(const Engine& engine);
std::shared_ptr<TransferState> engine_start(const std::shared_ptr<Engine>& engine, Request request,
                                            StreamHandlers handlers,
                                            std::move_only_function<void(Expected<Response>)> done);
void transfer_abort(const std::shared_ptr<TransferState>& transfer);
void transfer_abort_after(const std::shared_ptr<TransferState>& transfer, std::chrono::milliseconds grace);
void transfer_resume(const std::shared_ptr<TransferState>& transfer);
std::string describe_request(const Request& request);

}  // namespace tovira::platform::http::detail

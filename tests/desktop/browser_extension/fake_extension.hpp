// A stand-in for the companion extension, written from the bridge's protocol: a blocking
// WebSocket client on loopback that sends the frames the extension sends and reads what
// the application answers, each read bounded so a broken bridge fails the test instead of
// hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovira::testing {

using FrameJson = nlohmann::ordered_json;

struct Closed {
  std::uint16_t code = 0;
  std::string reason;
};

struct UpgradeOptions {
  std::string target = "/extension";
  std::vector<std::string> origins;  // each sent as an Origin header
};

class FakeExtension {
 public:
  // Connects and upgrades; the HTTP status of a refusal (0 when no answer came).
  static std::expected<FakeExtension, int> connect(std::uint16_t port, const UpgradeOptions& options);
  static std::expected<FakeExtension, int> connect(std::uint16_t port, const std::string& extension_id);

  FakeExtension(FakeExtension&&) noexcept;
  FakeExtension& operator=(FakeExtension&&) noexcept;
  ~FakeExtension();

  void send(const FrameJson& frame);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // The next frame; nullopt when the connection ended (see closed()).
  std::optional<FrameJson> next(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next frame that is not a ping (pings are answered with pong when `answer_pings`).
  std::optional<FrameJson> next_not_ping(bool answer_pings = true,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until the server closes; the close code and reason (code 0: the socket just ended).
  Closed wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(5), bool answer_pings = true);
  std::optional<Closed> closed() const;
  // Ends the connection without a close frame.
  void drop();

  // The challenge, a hello with the right proof, and the welcome checked.
  bool authenticate(const std::string& token, const std::string& user_agent = "Mozilla/5.0 Chrome/120.0",
                    const std::string& version = "1.2.3");

 private:
  struct Impl;
  explicit FakeExtension(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The proof of `role` + `nonce` keyed by `token`, as 64 lowercase hex digits.
std::string hmac_hex(const std::string& token, const std::string& role, const std::string& nonce);

}  // namespace tovira::testing

#include "desktop/browser/extension/bridge.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/browser/extension_texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::browser::extension {

namespace async = tovira::platform::async;
namespace crypto = tovira::platform::crypto;
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

Json initial_status(std::uint16_t port) {
  Json s = Json::object();
  s["listening"] = false;
  s["browser"] = "";
  s["extensionVersion"] = "";
  s["pairingCode"] = "";
  s["port"] = port;
  return s;
}

bool fill_random(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return true;
  // The system call is missing or failing: the random device.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return got == n;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::string> random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (!fill_random(reinterpret_cast<unsigned char*>(raw.data()), bytes)) return std::nullopt;
  return crypto::hex(raw);
}

Result<std::string> new_token() {
  auto t = random_hex(24);
  if (!t) return std::unexpected(std::string(texts::kTokenFailed));
  return *t;
}

bool usable_token(std::string_view token) {
  if (token.size() < 24 || token.size() > 128) return false;
  for (char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string proof(std::string_view token, std::string_view role, std::string_view nonce) {
  std::string data(role);
  data += nonce;
  return crypto::hex(crypto::hmac_sha256(token, data));
}

std::optional<std::string> challenge_proof(std::string_view token, std::string_view nonce, const Json& hello) {
  if (!hello.is_object()) return std::nullopt;
  auto type = json::get_str(hello, "type");
  if (!type || *type != "hello") return std::nullopt;
  auto theirs = json::get_str(hello, "nonce");
  if (!theirs || theirs->size() != 32) return std::nullopt;
  for (char c : *theirs)
    if (!hex_digit(c)) return std::nullopt;
  auto given = json::get_str(hello, "proof");
  if (!given) return std::nullopt;
  auto decoded = crypto::unhex(*given);
  if (!decoded) return std::nullopt;
  std::string data(kExtensionRole);
  data += nonce;
  auto expected = crypto::hmac_sha256(token, data);
  std::string_view want(reinterpret_cast<const char*>(expected.data()), expected.size());
  if (!crypto::constant_time_equal(*decoded, want)) return std::nullopt;
  return proof(token, kApplicationRole, *theirs);
}

std::string clean(const Json* value, std::size_t limit) {
  if (!value || !value->is_string()) return {};
  std::string out;
  std::size_t kept = 0;
  for (char32_t c : text::decode(text::lossy_utf8(value->get_ref<const std::string&>()))) {
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    if (kept == limit) break;
    out += text::encode(c);
    ++kept;
  }
  return out;
}

std::string browser_name(std::string_view user_agent) {
  if (user_agent.find("Edg/") != std::string_view::npos) return "Microsoft Edge";
  if (user_agent.find("Chrome/") != std::string_view::npos) return "Chrome";
  return "Chromium";
}

Bridge::Bridge(BridgeConfig config) : config_(std::move(config)), status_(initial_status(config_.port)) {}

std::shared_ptr<Bridge> Bridge::create(BridgeConfig config) { return std::make_shared<Bridge>(std::move(config)); }

void Bridge::publish(const Active& active) {
  Json s = Json::object();
  s["listening"] = active.listening;
  std::uint16_t port = bound_port_.load();
  s["port"] = port != 0 ? port : config_.port;
  s["error"] = active.error ? Json(*active.error) : Json(nullptr);
  s["browser"] = active.peer ? browser_name(active.peer->user_agent) : std::string();
  s["extensionVersion"] = active.peer ? active.peer->extension : std::string();
  s["pairingCode"] = active.pairing ? active.pairing->code : std::string();
  status_.send(std::move(s));
}

void Bridge::configure(std::optional<std::string> token) {
  std::lock_guard lock(active_mutex_);
  if (settings_.borrow() != token) {
    settings_.send(std::move(token));
    if (active_.peer) {
      active_.peer->cancel.cancel();
      active_.peer.reset();
    }
    if (active_.pairing) {
      active_.pairing->cancel.cancel();
      active_.pairing.reset();
    }
    active_.error.reset();
    active_.listening = false;
  }
  publish(active_);
}

std::optional<std::string> Bridge::settings() const { return settings_.borrow(); }

async::WatchReceiver<Json> Bridge::status() const { return status_.subscribe(); }

Json Bridge::current_status() const { return status_.borrow(); }

Result<Peer> Bridge::peer() const {
  std::lock_guard lock(active_mutex_);
  if (!active_.peer) return std::unexpected(std::string(texts::kNotConnected));
  return *active_.peer;
}

bool Bridge::update_selected(const std::string& token, const std::function<void(Active&)>& change) {
  std::lock_guard lock(active_mutex_);
  auto current = settings_.borrow();
  if (!current || *current != token) return false;
  change(active_);
  publish(active_);
  return true;
}

void Bridge::update(const std::function<void(Active&)>& change) {
  std::lock_guard lock(active_mutex_);
  change(active_);
  publish(active_);
}

Result<void> Bridge::decide_pairing(std::string_view code, bool accept) {
  std::shared_ptr<Wake> wake;
  {
    std::lock_guard lock(active_mutex_);
    if (!active_.pairing || active_.pairing->code != code || active_.pairing->decision->load() != 0)
      return std::unexpected(std::string(texts::kNoPairing));
    active_.pairing->decision->store(accept ? 1 : 2);
    wake = active_.pairing->wake;
  }
  wake->bump();
  return {};
}

std::uint16_t Bridge::bound_port() const { return bound_port_.load(); }

}  // namespace tovira_desktop::browser::extension

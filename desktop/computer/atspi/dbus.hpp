// A small blocking D-Bus client over libdbus-1 for the accessibility worker. Every method
// call carries its own time limit (libdbus's per-call timeout), so a peer that never answers
// costs at most that limit; nothing here waits without one. Connections are private to the
// caller and closed when dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct DBusConnection;
struct DBusMessage;

namespace tovira_desktop::computer::accessibility::dbus {

// One argument of a method call.
using Arg = std::variant<int32_t, uint32_t, bool, std::string>;

// A reply, read front to back. Every reader gives nothing when the next value has another
// type; a variant is entered transparently (property values arrive wrapped in one).
class Reply {
 public:
  explicit Reply(DBusMessage* message);
  ~Reply();
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&&) = delete;

  std::optional<int32_t> i32();
  std::optional<uint32_t> u32();
  std::optional<bool> boolean();
  std::optional<std::string> str();
  // An object reference: a struct of (bus name, object path).
  std::optional<std::pair<std::string, std::string>> object();
  std::optional<std::vector<std::pair<std::string, std::string>>> objects(std::size_t max);
  std::optional<std::vector<uint32_t>> u32s(std::size_t max);
  std::optional<std::vector<std::string>> strs(std::size_t max);
  std::optional<std::vector<int32_t>> i32s(std::size_t max);
  // A struct of exactly `n` 32-bit signed numbers.
  std::optional<std::vector<int32_t>> i32_struct(std::size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One method call to make.
struct Call {
  std::string destination;
  std::string path;
  std::string interface;
  std::string method;
  std::vector<Arg> args;
};
// org.freedesktop.DBus.Properties.Get of one property.
Call property_call(std::string_view destination, std::string_view path, std::string_view interface,
                   std::string_view name);

class Bus {
 public:
  Bus(DBusConnection* connection, int timeout_ms);
  ~Bus();
  Bus(Bus&& other) noexcept;
  Bus& operator=(Bus&&) = delete;

  // The user's session bus (DBUS_SESSION_BUS_ADDRESS, else libdbus's standard discovery).
  static std::optional<Bus> session(int timeout_ms);
  // A bus at `address`: connect, authenticate and Hello, the Hello bounded by `timeout_ms`,
  // which also bounds every later call.
  static std::optional<Bus> open(const std::string& address, int timeout_ms);

  std::optional<Reply> call(std::string_view destination, std::string_view path, std::string_view interface,
                            std::string_view method, const std::vector<Arg>& args = {}) const;
  // Several calls sent at once and their replies collected in order: one round trip instead
  // of one each. Every call keeps its own limit.
  std::vector<std::optional<Reply>> calls(const std::vector<Call>& batch) const;
  // org.freedesktop.DBus.Properties.Get; the reply is positioned on the value.
  std::optional<Reply> property(std::string_view destination, std::string_view path, std::string_view interface,
                                std::string_view name) const;
  // The GUID the server announced when the connection authenticated.
  std::string server_id() const;
  int timeout_ms() const { return timeout_ms_; }

 private:
  DBusConnection* connection_;
  int timeout_ms_;
};

bool valid_bus_name(std::string_view name);
bool valid_path(std::string_view path);
bool valid_interface(std::string_view name);

// The transport of a D-Bus server address: true when every entry is a Unix-domain socket
// ("unix:" with path, abstract, dir or tmpdir); nothing when the address cannot be parsed.
std::optional<bool> unix_only(const std::string& address);

}  // namespace tovira_desktop::computer::accessibility::dbus

/*
 * Wraps libdbus for the accessibility code: opens a private bus connection, sends method calls one
 * at a time or as a batch, and reads replies as typed values. Calls are validated and built into
 * messages first, then sent with the connection's time limit, and a proper method return becomes a
 * Reply that owns its message. A Reply is a forward cursor, so its values must be read in message
 * order. Failures of a call or a read come back as empty optionals, with the libdbus error text
 * dropped.
 */
#include "desktop/computer/atspi/dbus.hpp"

#include <dbus/dbus.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tovira_desktop::computer::accessibility::dbus {

namespace {

std::string copy(std::string_view s) { return std::string(s); }

}  // namespace

// The read position in one reply. The iterator is set up at the first read, and `done` is final:
// once the arguments run out, every later read fails.
struct Reply::Impl {
  DBusMessage* message = nullptr;
  DBusMessageIter iter{};
  bool started = false;
  bool done = false;

  // The iterator on the next value, entering variants; nullptr at the end.
  DBusMessageIter* next() {
    if (done) return nullptr;
    if (!started) {
      started = true;
      // Returns false for a message without arguments, which counts as the end at once.
      if (!dbus_message_iter_init(message, &iter)) {
        done = true;
        return nullptr;
      }
    }
    return &iter;
  }
  void advance() {
    if (!dbus_message_iter_next(&iter)) done = true;
  }
};

namespace {

// The iterator with variants unwrapped into `storage` (one level each, at most a few).
DBusMessageIter* unwrap(DBusMessageIter* it, DBusMessageIter (&storage)[4]) {
  // Each level needs its own iterator in the caller's storage, because the returned pointer refers
  // into it. Four nested variants can be opened; a fifth gives nullptr.
  for (auto& inner : storage) {
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_VARIANT) return it;
    dbus_message_iter_recurse(it, &inner);
    it = &inner;
  }
  return dbus_message_iter_get_arg_type(it) == DBUS_TYPE_VARIANT ? nullptr : it;
}

std::optional<std::string> read_string(DBusMessageIter* it) {
  int type = dbus_message_iter_get_arg_type(it);
  if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  const char* s = nullptr;
  dbus_message_iter_get_basic(it, &s);
  // The pointer belongs to the message, so the text is copied to outlive it.
  return std::string(s ? s : "");
}

// Reads a structure that begins with a string and an object path. Members after those two are not
// looked at.
std::optional<std::pair<std::string, std::string>> read_object(DBusMessageIter* it) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter member;
  dbus_message_iter_recurse(it, &member);
  auto name = read_string(&member);
  if (!name || !dbus_message_iter_next(&member)) return std::nullopt;
  // read_string would also accept a plain string, so the path type is checked separately.
  if (dbus_message_iter_get_arg_type(&member) != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  auto path = read_string(&member);
  if (!path) return std::nullopt;
  return std::pair{*name, *path};
}

// All or nothing: one element of the wrong type fails the whole read, and so does an array longer
// than max, which is not cut short. With max 2, two elements succeed and a third gives nullopt. An
// empty array gives an empty vector.
template <typename T, typename F>
std::optional<std::vector<T>> read_array(DBusMessageIter* it, std::size_t max, F element) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return std::nullopt;
  DBusMessageIter member;
  dbus_message_iter_recurse(it, &member);
  std::vector<T> out;
  while (dbus_message_iter_get_arg_type(&member) != DBUS_TYPE_INVALID) {
    if (out.size() >= max) return std::nullopt;
    auto value = element(&member);
    if (!value) return std::nullopt;
    out.push_back(std::move(*value));
    dbus_message_iter_next(&member);
  }
  return out;
}

std::optional<std::vector<int32_t>> read_i32_struct(DBusMessageIter* it, std::size_t n) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter member;
  dbus_message_iter_recurse(it, &member);
  std::vector<int32_t> out;
  while (dbus_message_iter_get_arg_type(&member) == DBUS_TYPE_INT32) {
    int32_t v = 0;
    dbus_message_iter_get_basic(&member, &v);
    out.push_back(v);
    dbus_message_iter_next(&member);
  }
  // The loop stops at the first member that is not an int32. Only the end of the structure, with
  // exactly n values read, is accepted.
  if (dbus_message_iter_get_arg_type(&member) != DBUS_TYPE_INVALID || out.size() != n) return std::nullopt;
  return out;
}

template <typename T, int Type>
std::optional<T> read_basic(DBusMessageIter* it) {
  if (dbus_message_iter_get_arg_type(it) != Type) return std::nullopt;
  // D-Bus booleans are read as a 32-bit dbus_bool_t, which would overrun a C++ bool.
  if constexpr (std::is_same_v<T, bool>) {
    dbus_bool_t b = 0;
    dbus_message_iter_get_basic(it, &b);
    return b != 0;
  } else {
    T v{};
    dbus_message_iter_get_basic(it, &v);
    return v;
  }
}

}  // namespace

// Takes over the caller's reference to the message; the destructor releases it.
Reply::Reply(DBusMessage* message) : impl_(std::make_unique<Impl>()) { impl_->message = message; }
Reply::~Reply() {
  // A moved-from Reply has no impl_ and so releases nothing.
  if (impl_ && impl_->message) dbus_message_unref(impl_->message);
}
Reply::Reply(Reply&& other) noexcept : impl_(std::move(other.impl_)) {}

// Body of every typed read. The cursor advances only on success, so after i32() fails on a string,
// str() can still read that same value. It advances the outer iterator, not `at`, so a variant is
// passed as one value however deeply it was opened.
#define TOVIRA_DBUS_READ(expr)               \
  DBusMessageIter* it = impl_->next();       \
  if (!it) return std::nullopt;              \
  DBusMessageIter storage[4];                \
  DBusMessageIter* at = unwrap(it, storage); \
  if (!at) return std::nullopt;              \
  auto value = (expr);                       \
  if (value) impl_->advance();               \
  return value;

// Types must match exactly, with no conversion: i32() fails on a uint32 value.
std::optional<int32_t> Reply::i32(){
    TOVIRA_DBUS_READ((read_basic<int32_t, DBUS_TYPE_INT32>(at)))} std::optional<uint32_t> Reply::u32(){
    TOVIRA_DBUS_READ((read_basic<uint32_t, DBUS_TYPE_UINT32>(at)))} std::optional<bool> Reply::boolean(){
    TOVIRA_DBUS_READ((read_basic<bool, DBUS_TYPE_BOOLEAN>(at)))} std::optional<std::string> Reply::str(){
    TOVIRA_DBUS_READ(read_string(at))} std::optional<std::pair<std::string, std::string>> Reply::object(){
    TOVIRA_DBUS_READ(read_object(
        at))} std::optional<std::vector<std::pair<std::string, std::string>>> Reply::objects(std::size_t max){
    TOVIRA_DBUS_READ((read_array<std::pair<std::string, std::string>>(
        at, max, read_object)))} std::optional<std::vector<uint32_t>> Reply::u32s(std::size_t max){
    TOVIRA_DBUS_READ((read_array<uint32_t>(
        at, max,
        read_basic<uint32_t, DBUS_TYPE_UINT32>)))} std::optional<std::vector<int32_t>> Reply::i32s(std::size_t max){
    TOVIRA_DBUS_READ((read_array<int32_t>(
        at, max,
        read_basic<int32_t, DBUS_TYPE_INT32>)))} std::optional<std::vector<std::string>> Reply::strs(std::size_t max){
    TOVIRA_DBUS_READ((read_array<std::string>(
        at, max, read_string)))} std::optional<std::vector<int32_t>> Reply::i32_struct(std::size_t n){
    TOVIRA_DBUS_READ(read_i32_struct(at, n))}
#undef TOVIRA_DBUS_READ

Bus::Bus(DBusConnection* connection, int timeout_ms)
    : connection_(connection), timeout_ms_(timeout_ms) {
}
// libdbus requires a private connection to be closed before its last reference is dropped. That
// makes this class fit only for private connections.
Bus::~Bus() {
  if (connection_) {
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
}
Bus::Bus(Bus&& other) noexcept : connection_(other.connection_), timeout_ms_(other.timeout_ms_) {
  // Leaves the source without a connection, so its destructor does nothing and its calls return
  // empty results.
  other.connection_ = nullptr;
}

std::optional<Bus> Bus::open(const std::string& address, int timeout_ms) {
  DBusError error;
  dbus_error_init(&error);
  // Private, so libdbus shares it with no other user in the process and the destructor may close
  // it.
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  dbus_error_free(&error);
  if (!connection) return std::nullopt;
  // A worker must not be ended by the peer hanging up.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  // From here the Bus owns the connection, and each early return below closes it.
  Bus bus(connection, timeout_ms);
  // libdbus waits for the authentication handshake without any limit once a call is sent,
  // so a server that accepts the connection and never speaks would hold the worker. The
  // handshake is driven here first, within the same limit as a call.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!dbus_connection_get_is_authenticated(connection)) {
    // Recomputed in each round, so partial progress in the handshake does not extend the limit.
    // Less than a millisecond left rounds down to zero and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !dbus_connection_get_is_connected(connection)) return std::nullopt;
    if (!dbus_connection_read_write(connection, static_cast<int>(left.count()))) return std::nullopt;
  }
  // Our own Hello, bounded like every call (libdbus's register waits up to 25 s).
  auto hello = bus.call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
  // The bus answers Hello with the connection's unique name. Other calls are not accepted before
  // it, so a missing name means the connection is unusable.
  if (!hello || !hello->str()) return std::nullopt;
  return bus;
}

// An address in the environment goes through open(), with its own handshake and Hello. Otherwise
// libdbus finds the session bus and registers the connection itself, so no Hello is sent here.
std::optional<Bus> Bus::session(int timeout_ms) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return open(address, timeout_ms);
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  dbus_error_free(&error);
  if (!connection) return std::nullopt;
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  return Bus(connection, timeout_ms);
}

namespace {

// Returns a message the caller must unref, or nullptr. Names are validated first because libdbus
// treats malformed ones as a programming error, not as an ordinary failure.
DBusMessage* build(const Call& c) {
  if (!valid_bus_name(c.destination) || !valid_path(c.path) || !valid_interface(c.interface) ||
      !dbus_validate_member(c.method.c_str(), nullptr))
    return nullptr;
  DBusMessage* message =
      dbus_message_new_method_call(c.destination.c_str(), c.path.c_str(), c.interface.c_str(), c.method.c_str());
  if (!message) return nullptr;
  DBusMessageIter it;
  dbus_message_iter_init_append(message, &it);
  // Once false it stays false, and the whole message is dropped; a call is never sent with some of
  // its arguments.
  bool ok = true;
  for (const Arg& arg : c.args) {
    if (const auto* i = std::get_if<int32_t>(&arg)) {
      ok = ok && dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, i);
    } else if (const auto* u = std::get_if<uint32_t>(&arg)) {
      ok = ok && dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, u);
    } else if (const auto* b = std::get_if<bool>(&arg)) {
      dbus_bool_t v = *b ? TRUE : FALSE;
      ok = ok && dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &v);
    } else {
      const std::string& str = std::get<std::string>(arg);
      // The UTF-8 check reads the C string and stops at the first null character. The memchr finds
      // an embedded one, which would otherwise cut the argument short unnoticed.
      if (!dbus_validate_utf8(str.c_str(), nullptr) || std::memchr(str.data(), 0, str.size())) ok = false;
      // For strings, libdbus takes the address of the pointer, not the characters themselves.
      const char* p = str.c_str();
      ok = ok && dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &p);
    }
  }
  if (!ok) {
    dbus_message_unref(message);
    return nullptr;
  }
  return message;
}

// Takes ownership of the reply: it is either handed to a Reply or released here. An error reply
// gives the same empty result as no reply.
std::optional<Reply> answered(DBusMessage* reply) {
  if (!reply) return std::nullopt;
  if (dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    dbus_message_unref(reply);
    return std::nullopt;
  }
  return Reply(reply);
}

}  // namespace

// Builds the property read without sending it, so several can go into one calls() batch. The value
// arrives in a variant, which the Reply readers open themselves.
Call property_call(std::string_view destination, std::string_view path, std::string_view interface,
                   std::string_view name) {
  return Call{copy(destination), copy(path), DBUS_INTERFACE_PROPERTIES, "Get", {copy(interface), copy(name)}};
}

std::optional<Reply> Bus::call(std::string_view destination, std::string_view path, std::string_view interface,
                               std::string_view method, const std::vector<Arg>& args) const {
  if (!connection_) return std::nullopt;
  DBusMessage* message = build(Call{copy(destination), copy(path), copy(interface), copy(method), args});
  if (!message) return std::nullopt;
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, message, timeout_ms_, &error);
  // This drops only our reference; it is needed whether or not a reply came.
  dbus_message_unref(message);
  dbus_error_free(&error);
  return answered(reply);
}

// Sends everything first and then collects, so the batch shares one time limit. Results keep the
// batch's order and size: if the second of three calls is invalid, the result has a reply, an
// empty entry and a reply, provided the others are answered in time.
std::vector<std::optional<Reply>> Bus::calls(const std::vector<Call>& batch) const {
  std::vector<DBusPendingCall*> pending(batch.size(), nullptr);
  for (std::size_t i = 0; i < batch.size() && connection_; ++i) {
    DBusMessage* message = build(batch[i]);
    if (!message) continue;
    // On a closed connection libdbus can report success and still leave the pending call null, so
    // later steps test the pointer and not this result.
    if (!dbus_connection_send_with_reply(connection_, message, &pending[i], timeout_ms_)) pending[i] = nullptr;
    dbus_message_unref(message);
  }
  // libdbus times a blocked-on call from the moment the block begins, so blocking on each in
  // turn would add the limits up. The connection is driven here until every reply is in or
  // one limit has passed since the batch went out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  // Entries that were never sent are null and count as finished, so a batch of only invalid calls
  // does not wait.
  auto all_in = [&] {
    for (DBusPendingCall* call : pending)
      if (call && !dbus_pending_call_get_completed(call)) return false;
    return true;
  };
  while (connection_ && !all_in()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also ends the wait when the connection is lost; replies already in are still collected
    // below.
    if (left.count() <= 0 || !dbus_connection_read_write_dispatch(connection_, static_cast<int>(left.count()))) break;
  }
  std::vector<std::optional<Reply>> out;
  out.reserve(batch.size());
  for (DBusPendingCall* call : pending) {
    if (call && dbus_pending_call_get_completed(call)) {
      // Stealing the reply passes its ownership to answered().
      out.push_back(answered(dbus_pending_call_steal_reply(call)));
    } else {
      // Cancelled so that a late reply is no longer matched to this call.
      if (call) dbus_pending_call_cancel(call);
      out.emplace_back(std::nullopt);
    }
    if (call) dbus_pending_call_unref(call);
  }
  return out;
}

std::optional<Reply> Bus::property(std::string_view destination, std::string_view path, std::string_view interface,
                                   std::string_view name) const {
  return call(destination, path, DBUS_INTERFACE_PROPERTIES, "Get", {copy(interface), copy(name)});
}

std::string Bus::server_id() const {
  if (!connection_) return {};
  char* id = dbus_connection_get_server_id(connection_);
  std::string out = id ? id : "";
  // libdbus allocated the id, so its own function must free it, after the copy is made.
  dbus_free(id);
  return out;
}

// The D-Bus limit is 255 bytes. The validators need a terminated C string, which a string_view
// does not promise, hence the copy.
bool valid_bus_name(std::string_view name) {
  return !name.empty() && name.size() < 256 && dbus_validate_bus_name(copy(name).c_str(), nullptr);
}
bool valid_path(std::string_view path) { return !path.empty() && dbus_validate_path(copy(path).c_str(), nullptr); }
bool valid_interface(std::string_view name) {
  return !name.empty() && dbus_validate_interface(copy(name).c_str(), nullptr);
}

// An address may list several alternatives, and a client may use any of them, so one entry with
// another transport makes the answer false: "unix:...;tcp:..." is not local. An address that
// cannot be parsed gives nullopt, which callers can tell from false.
std::optional<bool> unix_only(const std::string& address) {
  DBusAddressEntry** entries = nullptr;
  int count = 0;
  DBusError error;
  dbus_error_init(&error);
  if (!dbus_parse_address(address.c_str(), &entries, &count, &error)) {
    dbus_error_free(&error);
    return std::nullopt;
  }
  // An address that parses to no entries is not local either.
  bool local = count > 0;
  for (int i = 0; i < count; ++i) {
    const char* method = dbus_address_entry_get_method(entries[i]);
    if (!method || std::strcmp(method, "unix") != 0) local = false;
  }
  dbus_address_entries_free(entries);
  return local;
}

}  // namespace tovira_desktop::computer::accessibility::dbus

/*
 * Reads and writes the protobuf frames of Feishu's long connection by hand and joins events that
 * arrive in parts. Incoming bytes go through a bounds-checked cursor into a Frame; unknown fields
 * are skipped, while a known field of the wrong type refuses the frame. Outgoing frames are either
 * a ping or a received frame turned into its acknowledgement, and both are serialized field by
 * field. Split events are collected by message id between calls, within limits on parts, size,
 * count and time, until the last missing part completes them.
 */
#include "agent_server/channels/feishu/wire/wire.hpp"

#include <charconv>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::feishu::wire {

namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };
// skip() calls itself for nested groups, so without this bound a short run of start-group tags
// could use up the stack.
constexpr int kMaxGroupDepth = 100;

// A cursor over bytes it does not own, which must outlive it. pos_ never passes the end, so the
// remaining length can be subtracted without wrapping. A failed read may already have moved the
// cursor, so callers stop at the first failure.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : s_(bytes) {}
  bool done() const { return pos_ >= s_.size(); }

  // Seven bits per byte, lowest group first, with the high bit meaning that more follow: AC 02
  // gives 44 + (2 << 7) = 300.
  std::optional<uint64_t> varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= s_.size()) return std::nullopt;
      auto b = static_cast<uint8_t>(s_[pos_++]);
      value |= uint64_t(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return value;
    }
    return std::nullopt;  // longer than ten bytes
  }
  std::optional<std::string_view> bytes() {
    auto n = varint();
    // Compared with what is left rather than by adding to pos_, because a huge length could
    // overflow the sum and pass.
    if (!n || *n > s_.size() - pos_) return std::nullopt;
    std::string_view out = s_.substr(pos_, *n);
    pos_ += *n;
    return out;
  }
  // Whether a length-delimited value at the current place runs past the bytes there are.
  bool overruns() const {
    // Works on a copy, so the real cursor stays in front of the length.
    Reader probe = *this;
    auto n = probe.varint();
    return n && *n > probe.s_.size() - probe.pos_;
  }
  bool skip_fixed(std::size_t n) {
    if (n > s_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  // A tag's field number and wire type; none for a malformed tag.
  std::optional<std::pair<uint32_t, uint32_t>> tag() {
    auto t = varint();
    if (!t || *t > UINT32_MAX) return std::nullopt;
    // The low three bits are the wire type and the rest is the field number: 0x2A is field 5,
    // length-delimited.
    auto field = uint32_t(*t >> 3);
    auto type = uint32_t(*t & 7);
    if (field == 0 || type == 6 || type == 7) return std::nullopt;
    return std::pair{field, type};
  }
  // Skips the value of an unknown field; groups nest up to a fixed depth.
  bool skip(uint32_t field, uint32_t type, int depth = 0) {
    switch (type) {
      case kVarint: return varint().has_value();
      case kFixed64: return skip_fixed(8);
      case kLength: return bytes().has_value();
      case kFixed32: return skip_fixed(4);
      case kStartGroup: {
        if (depth >= kMaxGroupDepth) return false;
        while (true) {
          auto t = tag();
          if (!t) return false;
          // A group must be closed by an end tag with its own field number; another number makes
          // the input malformed.
          if (t->second == kEndGroup) return t->first == field;
          if (!skip(t->first, t->second, depth + 1)) return false;
        }
      }
      default: return false;  // an end of group without its start
    }
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// The reverse of Reader::varint(): 300 is written as AC 02, and 0 still takes one byte.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}
// The tag is written as a single byte, which is enough for field numbers up to 15 only.
void put_bytes(std::string& out, uint8_t tag, std::string_view bytes) {
  out.push_back(char(tag));
  put_varint(out, bytes.size());
  out.append(bytes);
}

std::optional<std::string> text(std::optional<std::string_view> bytes) {
  if (!bytes || !tovira::platform::text::valid_utf8(*bytes)) return std::nullopt;
  return std::string(*bytes);
}

// When a field comes twice, the last value counts; fields other than key and value are skipped.
std::optional<Header> decode_header(std::string_view bytes) {
  Reader r(bytes);
  Header h;
  while (!r.done()) {
    auto t = r.tag();
    if (!t) return std::nullopt;
    auto [field, type] = *t;
    if (field == 1 || field == 2) {
      if (type != kLength) return std::nullopt;
      auto value = text(r.bytes());
      if (!value) return std::nullopt;
      (field == 1 ? h.key : h.value) = std::move(*value);
    } else if (!r.skip(field, type)) {
      return std::nullopt;
    }
  }
  return h;
}

// Digits only, with at most one leading "+"; none on anything else or an overflow.
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // std::from_chars accepts no plus sign and stops at the first character that is not a digit,
  // hence the sign removed before and the check of end after: "+5" gives 5, "5x" gives none.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace {

// The frame's fields; `head`: the bytes are the beginning of a frame, and a value that runs
// past them ends the reading with the fields before it.
std::optional<Frame> decode_fields(std::string_view bytes, bool head) {
  Reader r(bytes);
  Frame f;
  while (!r.done()) {
    auto t = r.tag();
    // The beginning of a frame may be cut in the middle of a tag, so there the fields read so far
    // are kept.
    if (!t) return head ? std::optional<Frame>(std::move(f)) : std::nullopt;
    auto [field, type] = *t;
    if (head && type == kLength && r.overruns()) return f;
    if (field >= 1 && field <= 4) {
      if (type != kVarint) return std::nullopt;
      auto v = r.varint();
      if (!v) return std::nullopt;
      if (field == 1)
        f.seq_id = *v;
      else if (field == 2)
        f.log_id = *v;
      // 32-bit fields keep the low bits, as protobuf reads them.
      else if (field == 3)
        f.service = static_cast<int32_t>(static_cast<uint32_t>(*v));
      else
        f.method = static_cast<int32_t>(static_cast<uint32_t>(*v));
    } else if (field >= 5 && field <= 9) {
      if (type != kLength) return std::nullopt;
      auto b = r.bytes();
      if (!b) return std::nullopt;
      if (field == 5) {
        auto h = decode_header(*b);
        if (!h) return std::nullopt;
        f.headers.push_back(std::move(*h));
      } else if (field == 8) {
        // Kept as raw bytes without the UTF-8 check of the text fields, since a part of a split
        // event may end inside a character.
        f.payload = std::string(*b);
      } else {
        auto value = text(b);
        if (!value) return std::nullopt;
        (field == 6 ? f.payload_encoding : field == 7 ? f.payload_type : f.log_id_new) = std::move(*value);
      }
    } else if (!r.skip(field, type)) {
      return std::nullopt;
    }
  }
  return f;
}

}  // namespace

std::optional<Frame> Frame::decode(std::string_view bytes) { return decode_fields(bytes, false); }

std::optional<Frame> Frame::decode_head(std::string_view head) { return decode_fields(head, true); }

// Writes the fields in ascending order. The four numbers are written even when zero; the optional
// fields only when set.
std::string Frame::encode() const {
  std::string out;
  out.push_back(0x08);
  put_varint(out, seq_id);
  out.push_back(0x10);
  put_varint(out, log_id);
  // A negative 32-bit value is sign-extended to 64 bits: ten bytes.
  out.push_back(0x18);
  put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(service)));
  out.push_back(0x20);
  put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(method)));
  for (const Header& h : headers) {
    // Built separately because the header's length has to stand before its bytes.
    std::string inner;
    put_bytes(inner, 0x0A, h.key);
    put_bytes(inner, 0x12, h.value);
    put_bytes(out, 0x2A, inner);
  }
  if (payload_encoding) put_bytes(out, 0x32, *payload_encoding);
  if (payload_type) put_bytes(out, 0x3A, *payload_type);
  if (payload) put_bytes(out, 0x42, *payload);
  if (log_id_new) put_bytes(out, 0x4A, *log_id_new);
  return out;
}

// The first header with the key counts. The result points into this frame and is valid only while
// its headers stay unchanged.
std::optional<std::string_view> Frame::header(std::string_view key) const {
  for (const Header& h : headers)
    if (h.key == key) return std::string_view(h.value);
  return std::nullopt;
}

Frame Frame::ping(int32_t service_id) {
  Frame f;
  f.service = service_id;
  f.method = kControl;
  f.headers.push_back({"type", "ping"});
  return f;
}

// Sends the received frame back with its ids and headers kept, and replaces the payload by a small
// JSON body with the code.
Frame Frame::ack(Frame received, uint16_t code, std::chrono::steady_clock::time_point started) {
  // An earlier value is removed first, so the ack carries one "biz_rt" only: the milliseconds
  // since started.
  std::erase_if(received.headers, [](const Header& h) { return h.key == "biz_rt"; });
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  received.headers.push_back({"biz_rt", std::to_string(ms < 0 ? 0 : ms)});
  tovira::platform::json::Json body = tovira::platform::json::Json::object();
  body["code"] = code;
  body["headers"] = nullptr;
  body["data"] = nullptr;
  received.payload = tovira::platform::json::dump(body);
  return received;
}

// Takes the payload out of the frame, so the caller must not rely on it afterwards. Parts may come
// in any order.
Assembled Fragments::assemble(Frame& frame, std::chrono::steady_clock::time_point now) {
  auto whole = [&]() -> Assembled { return Complete{frame.payload ? std::move(*frame.payload) : std::string()}; };
  auto sum_text = frame.header("sum");
  if (!sum_text) return whole();
  auto sum = decimal(*sum_text);
  if (!sum) return Refused{};
  // A count of 0 or 1 means that the event is not split.
  if (*sum <= 1) return whole();
  // Checked before the parts are allocated, since the count comes from the peer.
  if (*sum > kMaxParts) return Refused{};
  auto id = frame.header("message_id");
  if (!id || id->empty() || id->size() > kMaxMessageIdBytes) return Refused{};
  auto seq_text = frame.header("seq");
  if (!seq_text) return Refused{};
  auto seq = decimal(*seq_text);
  // Parts are numbered from zero: a sum of 3 allows 0, 1 and 2.
  if (!seq || *seq >= *sum) return Refused{};

  // Expired events are dropped before the lookup, so a late part starts a new collection and old
  // ones do not count towards kMaxPending.
  std::erase_if(partial_, [&](const auto& entry) { return entry.second.expiry <= now; });
  std::string key(*id);
  auto it = partial_.find(key);
  if (it == partial_.end()) {
    if (partial_.size() >= kMaxPending) return Refused{};
    Partial fresh;
    fresh.parts.resize(*sum);
    // The window runs from the first part and is not extended by later ones.
    fresh.expiry = now + kPartWindow;
    it = partial_.emplace(key, std::move(fresh)).first;
  }
  Partial& p = it->second;
  if (p.parts.size() != *sum) {
    partial_.erase(it);
    return Refused{};
  }
  std::string bytes = frame.payload ? std::move(*frame.payload) : std::string();
  frame.payload.reset();
  auto& slot = p.parts[*seq];
  if (!slot) {
    // Counted only for an empty slot, so a repeated part does not count twice towards the size
    // limit.
    p.total += bytes.size();
    if (p.total > kMaxMessageBytes) {
      partial_.erase(it);
      return Refused{};
    }
    slot = std::move(bytes);
  } else if (*slot != bytes) {
    // A repeat with the same bytes is harmless, but different bytes for one part leave no way to
    // tell which is right, so the whole event is dropped.
    partial_.erase(it);
    return Refused{};
  }
  for (const auto& part : p.parts)
    if (!part) return Incomplete{};
  std::string payload;
  payload.reserve(p.total);
  for (const auto& part : p.parts) payload += *part;
  // Also ends the life of p, so the payload has to be joined before this line.
  partial_.erase(it);
  return Complete{std::move(payload)};
}

}  // namespace tovira_app_server::channels::feishu::wire

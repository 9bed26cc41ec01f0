/*
 * Writes and reads the frames exchanged over a file descriptor, one JSON document per line. The
 * encode functions build a line and refuse one over kFrameCap; write_all sends it. On the other
 * side read_frame fills a FrameReader until it holds a whole line, which goes to the parse
 * function for the expected frame. Initialization and Finished frames have a quick reader that
 * recognizes the exact bytes encode writes, with the full JSON reader behind it for other
 * spellings and for errors. A change to either hand-written form therefore has to be made in its
 * quick reader too.
 */
#include "agent_server/code_mode/process/frames.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "agent_server/code_mode/reply.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "platform/intake/intake.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::code_mode::process {

namespace json = tovira::platform::json;
using json::Json;
using tovira::platform::Result;

namespace {

Line finish_line(const Json& document) {
  std::string text = json::dump(document);
  // The line feed still has to fit: a document of kFrameCap - 1 bytes makes a line of exactly
  // kFrameCap, the longest that FrameReader::scan accepts.
  if (text.size() >= kFrameCap) return std::unexpected(std::string(texts::kFrameTooLarge));
  text += '\n';
  return text;
}

// Gives an object whose one member is named after the request, such as {"Load":{"key":"k"}}.
// read_request is the inverse, so names and members must change in both.
Json request_json(const Request& request) {
  return std::visit(
      [](const auto& r) -> Json {
        using T = std::decay_t<decltype(r)>;
        Json body = Json::object();
        Json out = Json::object();
        if constexpr (std::is_same_v<T, request::Invoke>) {
          body["name"] = r.name;
          body["arguments"] = r.arguments;
          out["Invoke"] = std::move(body);
        } else if constexpr (std::is_same_v<T, request::InvokeBatch>) {
          Json calls = Json::array();
          for (const auto& c : r.calls) {
            Json call = Json::object();
            call["name"] = c.name;
            call["arguments"] = c.arguments;
            calls.push_back(std::move(call));
          }
          body["calls"] = std::move(calls);
          out["InvokeBatch"] = std::move(body);
        } else if constexpr (std::is_same_v<T, request::NextBatchResult>) {
          // This request carries no data, so it is a bare string instead of an object.
          return Json("NextBatchResult");
        } else if constexpr (std::is_same_v<T, request::Output>) {
          body["text"] = r.text;
          body["request_yield"] = r.request_yield;
          // Left out when false; read_request takes a missing member as false.
          if (r.truncated) body["truncated"] = true;
          out["Output"] = std::move(body);
        } else if constexpr (std::is_same_v<T, request::Media>) {
          body["kind"] = r.kind;
          body["value"] = r.value;
          out["Media"] = std::move(body);
        } else if constexpr (std::is_same_v<T, request::Store>) {
          body["key"] = r.key;
          body["value"] = r.value;
          out["Store"] = std::move(body);
        } else {
          // Load is what remains after the branches above. Another request type that has a key
          // would also land here and be written as Load.
          body["key"] = r.key;
          out["Load"] = std::move(body);
        }
        return out;
      },
      request);
}

using Fail = std::unexpected<std::string>;

Result<Json> parse_document(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed) return Fail(parsed.error().message);
  return std::move(*parsed);
}

// The single member of an externally tagged union object.
Result<std::pair<std::string, const Json*>> tagged(const Json& value, std::string_view expected) {
  if (!value.is_object()) return Fail(json::invalid_type(value, expected));
  // Exactly one member is allowed, so that the name decides the variant; {} fails with "invalid
  // length 0". The returned pointer refers into value, which has to outlive it.
  if (value.size() != 1)
    return Fail("invalid length " + std::to_string(value.size()) + ", expected " + std::string(expected));
  auto it = value.begin();
  return std::pair<std::string, const Json*>(it.key(), &it.value());
}

Result<std::string> string_field(const json::Fields& f, std::string_view name) {
  auto v = f.string(name);
  if (!v) return Fail(v.error().message);
  return std::move(*v);
}

// Rebuilds a request from its tagged form, with an error text that names the mismatch.
// NextBatchResult is taken both as a bare string and as an object member holding null.
Result<Request> read_request(const Json& value) {
  static constexpr const char* kVariants =
      "expected one of `Invoke`, `InvokeBatch`, `NextBatchResult`, `Output`, `Media`, `Store`, `Load`";
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (name == "NextBatchResult") return request::NextBatchResult{};
    // These names are known but need a body, so they get a different error from an unknown name.
    if (name == "Invoke" || name == "InvokeBatch" || name == "Output" || name == "Media" || name == "Store" ||
        name == "Load")
      return Fail("invalid type: unit variant, expected struct variant");
    return Fail("unknown variant `" + name + "`, " + kVariants);
  }
  auto tag = TRY(tagged(value, "enum Request"));
  const std::string& name = tag.first;
  const Json& body = *tag.second;
  if (name == "NextBatchResult") {
    if (!body.is_null()) return Fail(json::invalid_type(body, "unit variant"));
    return request::NextBatchResult{};
  }
  auto fields = json::Fields::of(body, "struct variant");
  if (!fields) return Fail(fields.error().message);
  if (name == "Invoke") {
    auto n = TRY(string_field(*fields, "name"));
    auto a = TRY(string_field(*fields, "arguments"));
    return request::Invoke{std::move(n), std::move(a)};
  }
  if (name == "InvokeBatch") {
    auto calls = fields->require("calls");
    if (!calls) return Fail(calls.error().message);
    // parse_invocations takes text, so the parsed array is written out again for it.
    auto list = TRY(parse_invocations(json::dump(**calls)));
    return request::InvokeBatch{std::move(list)};
  }
  if (name == "Output") {
    auto text = TRY(string_field(*fields, "text"));
    auto y = fields->require("request_yield");
    if (!y) return Fail(y.error().message);
    if (!(*y)->is_boolean()) return Fail(json::invalid_type(**y, "a boolean"));
    // Optional, unlike request_yield above, because the writer omits it when nothing was cut.
    auto t = fields->opt_bool("truncated");
    if (!t) return Fail(t.error().message);
    return request::Output{std::move(text), (*y)->get<bool>(), t->value_or(false)};
  }
  if (name == "Media") {
    auto kind = TRY(string_field(*fields, "kind"));
    // The kind stays text in the request, and these are the same three words that media::kind_from
    // accepts.
    if (kind != "image" && kind != "generatedImage" && kind != "audio")
      return Fail("unknown variant `" + kind + "`, expected one of `image`, `generatedImage`, `audio`");
    auto v = TRY(string_field(*fields, "value"));
    return request::Media{std::move(kind), std::move(v)};
  }
  if (name == "Store") {
    auto k = TRY(string_field(*fields, "key"));
    auto v = TRY(string_field(*fields, "value"));
    return request::Store{std::move(k), std::move(v)};
  }
  if (name == "Load") {
    auto k = TRY(string_field(*fields, "key"));
    return request::Load{std::move(k)};
  }
  return Fail("unknown variant `" + name + "`, " + kVariants);
}

// {"Ok": x} or {"Err": S}
Result<std::pair<bool, const Json*>> read_result(const Json& value) {
  // The flag tells Ok from Err, and the pointer refers to the payload inside value. What type the
  // payload must have is left to the caller.
  auto tag = TRY(tagged(value, "enum Result"));
  if (tag.first == "Ok") return std::pair<bool, const Json*>(true, tag.second);
  if (tag.first == "Err") return std::pair<bool, const Json*>(false, tag.second);
  return Fail("unknown variant `" + tag.first + "`, expected `Ok` or `Err`");
}

}  // namespace

Line encode(const Initialization& frame) {
  // Written out by hand: the summary is JSON text already and goes in as it is, rather than
  // being parsed and written out again for every cell.
  std::string text;
  // The extra 64 bytes cover the fixed text and the number; escapes in the source can still make
  // the string grow.
  text.reserve(frame.source.size() + frame.summary_json.size() + 64);
  text += "{\"source\":";
  json::append_quoted(text, frame.source);
  text += ",\"summary\":";
  // The summary goes in unescaped, so it has to be valid JSON without a raw line feed, which would
  // end the frame early. An empty one becomes null, a form that read_as_encoded leaves to the full
  // reader.
  text += frame.summary_json.empty() ? std::string_view("null") : std::string_view(frame.summary_json);
  text += ",\"budget_ms\":";
  text += std::to_string(frame.budget_ms);
  text += '}';
  if (text.size() >= kFrameCap) return std::unexpected(std::string(texts::kFrameTooLarge));
  text += '\n';
  return text;
}

// The summary has to be a JSON array on one line, since parse_catalog_ahead accepts nothing else.
Line encode(const CatalogAhead& frame) {
  std::string text;
  text.reserve(frame.summary_json.size() + 16);
  text += "{\"summary\":";
  text += frame.summary_json;
  text += '}';
  if (text.size() >= kFrameCap) return std::unexpected(std::string(texts::kFrameTooLarge));
  text += '\n';
  return text;
}

Line encode(const Packet& frame) {
  if (auto* r = std::get_if<Request>(&frame)) {
    Json doc = Json::object();
    doc["Request"] = request_json(*r);
    return finish_line(doc);
  }
  // Written out by hand: the last frame of every cell, on the way to its result.
  const auto& f = std::get<Finished>(frame);
  std::string text;
  if (f.outcome) {
    // finished_as_encoded compares against these exact bytes, so even a changed space would send
    // the frame through the full reader.
    text = "{\"Finished\":{\"Ok\":null}}";
  } else {
    text.reserve(f.outcome.error().message.size() + 24);
    text += "{\"Finished\":{\"Err\":";
    json::append_quoted(text, f.outcome.error().message);
    text += "}}";
  }
  if (text.size() >= kFrameCap) return std::unexpected(std::string(texts::kFrameTooLarge));
  text += '\n';
  return text;
}

// The text is a JSON string in both cases, and parse_reply relies on that.
Line encode_reply(const Reply& reply) {
  Json doc = Json::object();
  if (reply)
    doc["Ok"] = *reply;
  else
    doc["Err"] = reply.error().message;
  return finish_line(doc);
}

namespace {

// The end of the JSON string starting at `at` (one past its closing quote), or npos.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    // Skips the escaped character, so an escaped quote does not end the string. In "a\"b" the
    // backslash at index 2 skips index 3, the quote at index 5 closes, and the result is 6.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the array or object starting at `at`, by its brackets and strings alone, or npos.
std::size_t nested_end(std::string_view text, std::size_t at) {
  // The character at `at` has to be an opening bracket, which the callers check; otherwise the
  // first closing one would wrap this unsigned count.
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == std::string_view::npos) return i;
      // string_end gives the position after the quote, and the loop adds one again. Without this
      // step the character after each string would be skipped, and it may be a bracket.
      --i;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // Bracket kinds are not matched against each other, so this finds an end but does not prove
      // valid JSON. For [{"a":"]"}] the bracket inside the string is passed over and the result is
      // 11.
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The frame exactly as encode writes it, read without building the summary's value: the
// summary's text goes to the engine, whose own reader makes the script's catalog from it far
// faster than a document built here would. Nothing for any other form, which the full reader
// then takes, with its errors.
std::optional<Initialization> read_as_encoded(std::string_view line) {
  // Member order and spacing have to match what encode writes, because the pieces are compared
  // byte for byte.
  static constexpr std::string_view kSource = "{\"source\":", kSummary = ",\"summary\":", kBudget = ",\"budget_ms\":";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  if (!line.starts_with(kSource) || !line.ends_with('}')) return std::nullopt;
  std::size_t source_at = kSource.size();
  if (source_at >= line.size() || line[source_at] != '"') return std::nullopt;
  std::size_t source_end = string_end(line, source_at);
  if (source_end == std::string_view::npos || line.substr(source_end, kSummary.size()) != kSummary) return std::nullopt;
  std::size_t summary_at = source_end + kSummary.size();
  // Only an array takes the quick way; a null summary goes to the full reader.
  if (summary_at >= line.size() || line[summary_at] != '[') return std::nullopt;
  std::size_t summary_end = nested_end(line, summary_at);
  if (summary_end == std::string_view::npos || line.substr(summary_end, kBudget.size()) != kBudget) return std::nullopt;
  std::string_view digits = line.substr(summary_end + kBudget.size());
  // Drops the closing brace. It is there to drop: the line ends in one, and the matched budget
  // prefix ends in a colon.
  digits.remove_suffix(1);
  // Nineteen digits always fit in 64 unsigned bits, so std::stoull below cannot go out of range.
  // Longer numbers and leading zeros are left to the full reader.
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0') ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // The string is decoded by the strict reader, which resolves escapes. Malformed text gives
  // nothing here, and the full reader then reports the error.
  auto source = json::parse_strict(line.substr(source_at, source_end - source_at));
  if (!source || !source->is_string()) return std::nullopt;
  Initialization out;
  out.source = std::move(source->get_ref<std::string&>());
  // Here the summary stays text in summary_json, whereas the full reader fills summary with a
  // parsed value. A consumer has to handle both.
  out.summary_json = std::string(line.substr(summary_at, summary_end - summary_at));
  out.budget_ms = std::stoull(std::string(digits));
  return out;
}

}  // namespace

// Takes exactly the form encode writes, including the final line feed. There is no full reader
// behind it, so another form gives nothing and no error text.
std::optional<CatalogAhead> parse_catalog_ahead(std::string_view line) {
  static constexpr std::string_view kSummary = "{\"summary\":";
  if (!line.ends_with('\n')) return std::nullopt;
  line.remove_suffix(1);
  if (!line.starts_with(kSummary) || line.size() <= kSummary.size() || line[kSummary.size()] != '[')
    return std::nullopt;
  std::size_t end = nested_end(line, kSummary.size());
  // The array has to be followed by the closing brace and nothing more, so a second member or
  // trailing space is refused.
  if (end == std::string_view::npos || end + 1 != line.size() || line[end] != '}') return std::nullopt;
  return CatalogAhead{std::string(line.substr(kSummary.size(), end - kSummary.size()))};
}

Result<Initialization> parse_initialization(std::string_view line) {
  // The quick reader reports no errors of its own: what it declines is parsed again from the start
  // below.
  if (auto encoded = read_as_encoded(line)) return std::move(*encoded);
  auto doc = TRY(parse_document(line));
  auto fields = json::Fields::of(doc, "struct Initialization");
  if (!fields) return Fail(fields.error().message);
  Initialization out;
  out.source = TRY(string_field(*fields, "source"));
  auto summary = fields->require("summary");
  if (!summary) return Fail(summary.error().message);
  // Taken out of the document rather than copied: the document goes with this call.
  out.summary = std::move(doc["summary"]);
  auto budget = fields->require("budget_ms");
  if (!budget) return Fail(budget.error().message);
  auto ms = json::as_u64(**budget);
  if (!ms) return Fail(json::invalid_type(**budget, "u64"));
  out.budget_ms = *ms;
  return out;
}

namespace {

// The finished frame exactly as encode writes it, read without building a document: only its
// text, if it has one, is decoded. Nothing for any other frame or form, which the full reader
// then takes, with its errors.
std::optional<Packet> finished_as_encoded(std::string_view line) {
  static constexpr std::string_view kOk = "{\"Finished\":{\"Ok\":null}}", kErr = "{\"Finished\":{\"Err\":";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  if (line == kOk) return Packet(Finished{{}});
  if (!line.starts_with(kErr)) return std::nullopt;
  const std::size_t at = kErr.size();
  if (at >= line.size() || line[at] != '"') return std::nullopt;
  std::size_t end = string_end(line, at);
  // Nothing but the two closing braces may follow the text. The substr call cannot throw, as
  // string_end gives at most the length of the line.
  if (end == std::string_view::npos || line.substr(end) != "}}") return std::nullopt;
  auto text = json::parse_strict(line.substr(at, end - at));
  if (!text || !text->is_string()) return std::nullopt;
  return Packet(Finished{std::unexpected(std::move(text->get_ref<std::string&>()))});
}

}  // namespace

Result<Packet> parse_packet(std::string_view line) {
  if (auto finished = finished_as_encoded(line)) return std::move(*finished);
  auto doc = TRY(parse_document(line));
  auto tag = TRY(tagged(doc, "enum Packet"));
  if (tag.first == "Request") {
    auto r = TRY(read_request(*tag.second));
    return Packet(std::move(r));
  }
  if (tag.first == "Finished") {
    auto result = TRY(read_result(*tag.second));
    if (result.first) {
      // Success carries no value, so null is the one payload accepted under Ok.
      if (result.second->is_null()) return Packet(Finished{{}});
      return Fail(json::invalid_type(*result.second, "unit"));
    }
    if (!result.second->is_string()) return Fail(json::invalid_type(*result.second, "a string"));
    return Packet(Finished{std::unexpected(result.second->get<std::string>())});
  }
  return Fail("unknown variant `" + tag.first + "`, expected `Request` or `Finished`");
}

// Two levels of failure: the outer result fails when the line cannot be read as a reply, while an
// Err frame that was read properly is a successful parse holding a failed Reply.
Result<Reply> parse_reply(std::string_view line) {
  auto doc = TRY(parse_document(line));
  auto result = TRY(read_result(doc));
  if (!result.second->is_string()) return Fail(json::invalid_type(*result.second, "a string"));
  std::string text = result.second->get<std::string>();
  if (result.first) return Reply(std::move(text));
  return Reply(std::unexpected(std::move(text)));
}

// Looks for the end of the line that begins at start_. Bytes between start_ and scanned_ are known
// to hold no line feed, so a repeated call after more input searches the new bytes alone.
FrameReader::Status FrameReader::scan() {
  std::size_t limit = start_ + kFrameCap + 1;  // at most 16 MiB + 1 bytes of one line
  std::size_t end = std::min(buffer_.size(), limit);
  if (scanned_ < start_) scanned_ = start_;
  const void* nl = end > scanned_ ? std::memchr(buffer_.data() + scanned_, '\n', end - scanned_) : nullptr;
  if (nl) {
    line_end_ = static_cast<const char*>(nl) - buffer_.data() + 1;
    // The length includes the line feed, in keeping with the limit the writers apply.
    if (line_end_ - start_ <= kFrameCap) return Status::Line;
    // The line feed came as byte 16 MiB + 1: refused, and exactly that much is consumed.
    start_ = line_end_;
    scanned_ = start_;
    return Status::TooLong;
  }
  scanned_ = end;
  // A full kFrameCap + 1 bytes without a line feed: they are dropped and the line is refused. What
  // follows of it stays in the buffer, and the next scan would take it for the start of a new
  // line.
  if (end == limit) {
    start_ = limit;
    scanned_ = start_;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = scanned_ = 0;
    }
    return Status::TooLong;
  }
  return Status::NeedMore;
}

// Valid just after scan has returned Line, since that is what sets line_end_. The returned text
// keeps its line feed, which parse_catalog_ahead requires.
std::string FrameReader::take() {
  std::string line = buffer_.substr(start_, line_end_ - start_);
  start_ = line_end_;
  scanned_ = start_;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scanned_ = 0;
  } else if (start_ > (1u << 20)) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  return line;
}

std::string FrameReader::incomplete() { return texts::kIncompleteFrame; }

// One read may bring in more than a line, and the surplus stays in reader. Later calls for the
// same descriptor therefore have to use the same reader, or those bytes are lost.
Line read_frame(int fd, FrameReader& reader) {
  char chunk[65536];
  // One frame is bounded by the reader's own cap; the count keeps the pieces it took.
  tovira::platform::intake::Intake counted;
  for (;;) {
    // Scans before reading, so a line already in the buffer is returned without waiting on the
    // descriptor.
    switch (reader.scan()) {
      case FrameReader::Status::Line: return reader.take();
      case FrameReader::Status::TooLong: return std::unexpected(std::string(texts::kFrameTooLarge));
      case FrameReader::Status::NeedMore: break;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // End of input before a line feed counts as an incomplete frame, even when nothing of the
    // frame had arrived.
    if (n == 0) return std::unexpected(FrameReader::incomplete());
    if (counted.take(static_cast<std::size_t>(n)) != tovira::platform::intake::Verdict::more)
      return std::unexpected(FrameReader::incomplete());
    reader.feed(chunk, static_cast<std::size_t>(n));
  }
}

// Repeats until the whole text is out, since write may take just part of it: if 4 of 10 bytes go,
// the next round starts at the fifth. After an error part of a frame may already have been sent,
// so the reader at the other end can be left with an unfinished line.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal that interrupts the call before it wrote anything is no failure; the same bytes
      // are tried again.
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tovira_app_server::code_mode::process

// The worker's frame protocol: one compact JSON document per line on the worker's standard
// streams, at most 16 MiB a line including its line feed. Shared by the worker and its
// supervisor; both are the same executable, so there is no version or handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_server/code_mode/request.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::code_mode::process {

inline constexpr std::size_t kFrameCap = 16777216;  // bytes of one line, line feed included

struct Initialization {
  std::string source;
  std::string summary_json;  // JSON text of any value on the wire; the worker requires an array
  uint64_t budget_ms = 0;
  // The summary as parse_initialization read it. A frame in exactly the form encode writes
  // keeps its summary as text in `summary_json` (the worker hands it to the engine's own
  // reader) and leaves this null; any other form is read whole and gives the value here, with
  // `summary_json` empty.
  tovira::platform::json::Json summary;
};

// The catalog summary a worker started ahead of its cell is sent while it waits, the one the
// next cell most likely has, so the worker sets up the script's catalog before the script
// comes. Optional, at most one, and only before the Initialization, which still carries the
// cell's own summary: a worker whose cell has another one sets that up instead.
struct CatalogAhead {
  std::string summary_json;  // JSON text of an array
};

// Sent to a waiting worker when its cell is about to come (the model's answer just asked for
// one): the worker runs a throwaway cell-shaped script and frame, so the script that follows
// finds the engine's code and data in the processor's caches again after the wait. Any number,
// before the Initialization, around a CatalogAhead.
inline constexpr std::string_view kRouseFrame = "{\"rouse\":true}\n";

// The script's outcome. Its value, if it had one, was sent before as output and accepted,
// so a success carries nothing.
struct Finished {
  tovira::platform::Result<void> outcome;
};

using Packet = std::variant<Request, Finished>;

using Line = tovira::platform::Result<std::string>;

// Each gives the whole line (document plus line feed) or "Code Mode frame exceeds 16 MiB".
Line encode(const Initialization& frame);
Line encode(const Packet& frame);
Line encode(const CatalogAhead& frame);
Line encode_reply(const Reply& reply);

// Parse one line (its line feed and surrounding white space allowed).
tovira::platform::Result<Initialization> parse_initialization(std::string_view line);
// The summary's text of a CatalogAhead frame in exactly the form encode writes; nothing for
// any other line, which is then the Initialization.
std::optional<CatalogAhead> parse_catalog_ahead(std::string_view line);
tovira::platform::Result<Packet> parse_packet(std::string_view line);
tovira::platform::Result<Reply> parse_reply(std::string_view line);

// Cuts lines out of a byte stream: never more than 16 MiB + 1 byte of a line is taken.
class FrameReader {
 public:
  enum class Status { NeedMore, Line, TooLong };
  void feed(const char* data, std::size_t n) { buffer_.append(data, n); }
  // Looks at what is buffered. Line: take() gives it. TooLong: 16 MiB + 1 bytes were
  // consumed and the frame is refused.
  Status scan();
  std::string take();
  // Bytes buffered and not yet taken.
  std::size_t buffered() const { return buffer_.size() - start_; }
  // The error for a stream that ended now.
  static std::string incomplete();

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  std::size_t line_end_ = 0;
};

// Reads one frame from a blocking file descriptor.
Line read_frame(int fd, FrameReader& reader);
// Writes all of it; the error text of the system on failure.
tovira::platform::Result<void> write_all(int fd, std::string_view bytes);

}  // namespace tovira_app_server::code_mode::process

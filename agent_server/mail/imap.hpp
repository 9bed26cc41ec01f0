// The IMAP half of the mail transport: an authenticated session for one account (TLS on
// 993, STARTTLS on every other port, LOGIN only over TLS), opening and listing folders,
// filing a sent copy, and the attachment test over a BODYSTRUCTURE. Folder names travel
// in IMAP's modified UTF-7, as escaped quoted strings or literals; folders are listed by
// their own names and opened by either form. Errors are the user's texts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/mail/mime_part.hpp"
#include "agent_server/mail/settings.hpp"
#include "agent_server/mail/stream.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mail {

// One parsed item of a server response: an atom, a string (quoted or literal), NIL or a
// parenthesised list.
struct Value {
  enum class Kind { atom, string, nil, list } kind = Kind::nil;
  std::string text;
  std::vector<Value> items;
  // A list inside an item's value (a BODYSTRUCTURE, say) that lay past the parser's bounds
  // on nesting or size: skipped unread, so it holds no items, or, where the bound on size
  // ran out inside it, only the items read before.
  bool overflow = false;

  bool is_list() const { return kind == Kind::list; }
};

// Lists an item's value may nest, and values all its lists may hold together; past either,
// the rest of that value is skipped as an overflow list. The items of the response and of
// its top-level lists have a bound of their own, past which the response is malformed.
inline constexpr std::size_t kMaxValueDepth = 64;
inline constexpr std::size_t kMaxValueNodes = 100'000;
inline constexpr std::size_t kMaxItemNodes = 10'000;

// A response's items after the "* " or the tag; a malformed response is an error.
tovira::platform::Result<std::vector<Value>> parse_items(std::string_view response);
// The same for the first bytes of a response that was cut: the items read before the cut,
// with the lists the cut left open closed.
std::vector<Value> parse_item_prefix(std::string_view prefix);
// Whether any list below `value` overflowed.
bool has_overflow(const Value& value);
// The layout of the BODYSTRUCTURE item of a FETCH response (after the "* "), counted the way
// the MIME parser counts a message, from the text alone, whatever its size or depth; none
// without one. Of a response that was cut (`cut`), the layout of what arrived.
std::optional<message::MimeShape> fetch_body_shape(std::string_view response, bool cut = false);
// Whether an untagged response (after the "* ") is a FETCH response: a number and FETCH.
// One that then does not parse was sent wrong, and what follows it cannot be trusted.
bool is_fetch_response(std::string_view response);

// A command argument as an IMAP string: a quoted string with backslashes and double
// quotes escaped, or a literal for bytes a quoted string cannot hold (8-bit); line breaks
// are refused.
struct ImapString {
  bool literal = false;
  std::string text;  // the quoted form, or the literal's bytes
};
std::optional<ImapString> imap_string(std::string_view value);

// Modified UTF-7 (RFC 3501 5.1.3) for folder names; decoding a malformed name gives it back
// unchanged.
std::string encode_folder_name(std::string_view utf8);
std::string decode_folder_name(std::string_view wire);
// What to send for a folder named by the model or the user, who may give it either as the
// listing shows it (its own modified UTF-7 name, sent as it is) or as readable text
// (encoded): "&X1JoY5CuTvY-" and "归档邮件" open the same folder.
std::string folder_on_wire(std::string_view name);

struct FolderEntry {
  std::string name;  // exactly as the server listed it: modified UTF-7, never decoded
  bool sent = false;
  bool operator==(const FolderEntry&) const = default;
};

struct TaggedResult {
  std::string status;  // OK, NO or BAD
  std::string text;
  std::vector<std::string> untagged;  // whole responses, literals inline
  // Responses longer than the command's `response` limit, when it lets them be dropped:
  // only their first bytes, in order.
  std::vector<std::string> cut;
};

// Bytes any one response may hold (a fetched message body rides in a literal of its own).
inline constexpr std::size_t kMaxResponseBytes = 40u << 20;
// Bytes one command may read from the server in all, kept or dropped: the largest answer a
// mail tool asks for (one message of 26 MiB) with room to spare. A server that floods a
// command with responses ends it here, as a broken connection, instead of filling memory.
inline constexpr std::size_t kMaxCommandBytes = 48u << 20;
// What a kept response costs beyond its bytes, so a flood of tiny ones is bounded too.
inline constexpr std::size_t kResponseOverhead = 64;
// The first bytes of a dropped response that are kept for the caller.
inline constexpr std::size_t kCutPrefixBytes = 16u << 10;

struct CommandLimits {
  std::size_t response = kMaxResponseBytes;
  std::size_t command = kMaxCommandBytes;
  // A response over `response` is read to its end and dropped (its prefix in `cut`); by
  // default it ends the command as too long.
  bool drop_oversized = false;
};

// A debug view of the commands every session sends, for tests and diagnosis: the verb
// ("UID FETCH", "EXAMINE", …) and the shape of its arguments, with each literal shown only
// as its size. LOGIN's arguments are never handed over, so no user name or password
// reaches a sink.
struct CommandTrace {
  std::string verb;
  std::string shape;
};
using TraceSink = std::function<void(const CommandTrace&)>;
// Installs the process-wide sink (an empty one stops the trace); sessions call it from
// their own threads, one command at a time each.
void set_command_trace(TraceSink sink);

class Session {
 public:
  explicit Session(Stream stream) : stream_(std::move(stream)) {}

  // Sends one command made of text pieces and strings, waits for its tagged answer and
  // collects the untagged responses on the way, within `limits`. A failure of the
  // connection is an error, and so is an answer past the limits; a NO or BAD is a result.
  // After an error the session is unusable: every later command fails at once.
  StreamResult<TaggedResult> command(std::string_view verb, const std::vector<ImapString>& args, std::string_view tail,
                                     Deadline deadline, const CommandLimits& limits = {});
  // The same, handing each untagged response to `each` as soon as it is read instead of
  // keeping it, so the caller's work on one overlaps the server's sending of the next.
  using EachResponse = std::function<void(std::string& response)>;
  StreamResult<TaggedResult> command(std::string_view verb, const std::vector<ImapString>& args, std::string_view tail,
                                     Deadline deadline, const CommandLimits& limits, const EachResponse& each);
  // A response with its literals read inline, at most `max` bytes in all.
  StreamResult<std::string> read_response(Deadline deadline, std::size_t max);

  std::vector<std::string> capabilities;
  Stream& stream() { return stream_; }

 private:
  struct Response {
    std::string text;
    bool cut = false;
  };
  // A response whose bytes past `keep` are read and dropped; every byte read is taken from
  // `budget`, and a response that needs more than is left is too long.
  StreamResult<Response> read_bounded(Deadline deadline, std::size_t keep, std::size_t& budget);

  Stream stream_;
  unsigned next_tag_ = 1;
  std::optional<StreamFault> broken_;
};

Result<Session> connect_imap(const Account& account, const TlsConfig& tls, Deadline deadline);
Result<Session> imap(const Account& account, Deadline deadline);

Result<void> select(Session& session, std::string_view folder, bool read_only, Deadline deadline);
Result<std::vector<FolderEntry>> folders(Session& session, Deadline deadline);
// Files a sent message, seen, in the account's Sent folder and gives the folder's name; none
// for a provider that files sent mail itself.
Result<std::optional<std::string>> save_sent(const Account& account, const TlsConfig& tls, std::string_view message,
                                             Deadline deadline);

// A BODYSTRUCTURE item (the parenthesised value after the BODYSTRUCTURE atom).
bool has_attachments(const Value& body);

}  // namespace tovira_app_server::mail

// The mail part: the MIME parser and builder (GMime, with GLib and what they pull in) behind
// one table over our own types, kept in a file of its own beside the executable and loaded
// the first time a message is parsed or composed, so a start that never touches mail maps
// none of those libraries. Programs that link the MIME code in (the tests, the benches, the
// fuzz targets) use the linked-in table and open no file. Everything that needs no MIME
// library (the bounds checked before a parse, the HTML-to-text pass, the JSON a tool
// answers) stays in message.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result/result.hpp"

namespace tovira_app_server::mail::message {

// A parsed message and one of its leaf parts; only the part knows what they are. A leaf
// lives as long as its message.
struct MimeMessage;
struct MimeLeaf;

// One recipient or sender as the MIME builder holds it: an optional display name and the
// address.
struct Address {
  std::string name;
  std::string address;
  bool operator==(const Address&) const = default;
};

// How a message's parts are laid out: the multipart levels around its deepest part, and its
// parts in all (each multipart and each other part; an embedded message is one part, its own
// parts not counted).
struct MimeShape {
  std::size_t levels = 0;
  std::size_t parts = 0;
};

struct MimeParse {
  enum class Status { parsed, unparsable };
  Status status = Status::unparsable;
  MimeMessage* message = nullptr;  // owned by the caller when parsed: released through the table
  // What the parser built, counted no further than just past the bounds it was given.
  MimeShape shape;
};

// Subject and senders, what a listing shows and searches. An address entry without a name
// or address has it empty; groups are flattened in place.
struct MimeSender {
  std::optional<std::string> subject;
  std::vector<Address> from;
};

// The header fields a description and a reply use.
struct MimeEnvelope {
  std::optional<std::string> subject;
  std::vector<Address> from, to, cc, reply_to;
  bool has_reply_to = false;              // a Reply-To field is present
  std::optional<std::string> date;        // RFC 3339 with the field's own offset
  std::optional<std::string> message_id;  // as the parser decodes it
  std::vector<std::string> references;    // the References field's identifiers, strictly read
};

// The text shown for a message: its first plain text part, else its first HTML part.
struct MimeBody {
  enum class Kind { none, plain, html };
  Kind kind = Kind::none;
  std::string text;  // in UTF-8
};

struct MimeAttachment {
  std::string name;  // as the parser decodes it; "attachment" when the part names none
  const MimeLeaf* leaf = nullptr;
};

// A message to format: the body is plain UTF-8 text, each file an octet stream.
struct MimeDraft {
  Address from;
  std::vector<Address> to, cc;
  std::string subject;
  std::string message_id;  // without angle brackets
  std::optional<std::string> in_reply_to, references;
  std::string body;
  std::vector<std::pair<std::string, std::string>> files;  // (name, bytes)
};

// What the part offers.
struct MimeTable {
  // Raised whenever a member is added, moved or changes type.
  static constexpr std::uint32_t kRevision = 2;
  std::uint32_t revision = kRevision;
  // Parses a message whose text already passed the bounds check, and counts the levels and
  // parts the parser built (up to just past `max_nesting` and `max_parts`) for the caller to
  // judge, should the parser have read the text otherwise.
  MimeParse (*parse)(std::string_view raw, std::size_t max_nesting, std::size_t max_parts) = nullptr;
  void (*release)(MimeMessage* message) = nullptr;
  MimeSender (*sender)(const MimeMessage* message) = nullptr;
  MimeEnvelope (*envelope)(const MimeMessage* message) = nullptr;
  MimeBody (*body)(const MimeMessage* message) = nullptr;
  std::vector<MimeAttachment> (*attachments)(const MimeMessage* message) = nullptr;
  // A leaf's content with its transfer encoding removed, and its decoded length (counted,
  // never held).
  std::string (*content)(const MimeLeaf* leaf) = nullptr;
  std::size_t (*size)(const MimeLeaf* leaf) = nullptr;
  // A recipient field read strictly as a list of mailboxes; none when it is not one, or
  // when an entry is a group.
  std::optional<std::vector<Address>> (*mailboxes)(std::string_view field) = nullptr;
  // The RFC 5322 text of a draft as the formatter writes it, or none.
  std::optional<std::string> (*format)(const MimeDraft& draft) = nullptr;
  // UTF-8 text in lower case, as the listing's search compares it.
  std::string (*lower)(std::string_view text) = nullptr;
};

inline constexpr const char* kMimePartFile = "tovira-mail.so";
inline constexpr const char* kMimePartEntry = "tovira_mail";

// The part's table, loaded on the first call; "the mail part is missing: reinstall" (with
// the loader's reason) when it cannot be.
tovira::platform::Result<const MimeTable*> mime_part();

}  // namespace tovira_app_server::mail::message

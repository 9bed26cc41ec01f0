// The mail tools' operations on one account: the argument record every mail tool call is
// read into, and the reading of one message (fetch, MIME parse, the description the model
// sees with its numbered attachment index).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/mail/imap.hpp"
#include "agent_server/mail/mime_part.hpp"
#include "agent_server/mail/settings.hpp"
#include "agent_server/mail/stream.hpp"

namespace tovira_app_server::agent_tools {
class Workspace;
}

namespace tovira_app_server::mail::message {

// The arguments of any mail tool; an absent key leaves its field as it is here.
struct Query {
  std::string folder;
  bool unread = false;
  std::string query;
  std::uint32_t days = 0;
  std::uint64_t limit = 0;
  std::uint32_t uid = 0;
  std::uint64_t index = 0;
  std::string path;
  std::string to;
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string body;
  bool reply_all = false;
  std::vector<std::string> attachments;

  static Result<Query> parse(std::string_view arguments);
  // The folder to work in: trimmed, "INBOX" when blank, refused when too long or holding
  // a control character.
  Result<std::string_view> folder_name() const;
};

// `text` without Unicode white space at its ends.
std::string_view trim_space(std::string_view text);

inline constexpr std::size_t kRawLimit = 27'262'976;
inline constexpr std::size_t kBodyLimit = 65'536;
// Multipart levels a message may nest, and MIME parts it may hold in all; past either it is
// refused with "邮件结构过于复杂，无法读取". The parts stay below the most an IMAP server's
// structure shows (Dovecot folds whatever follows its 10,000th part into that part), so a
// structure that shows as many may stand for more, and is judged past the bound.
inline constexpr std::size_t kMaxNesting = 64;
inline constexpr std::size_t kMaxParts = 10'000;
// Whether a message laid out so is past those bounds: more than kMaxNesting levels, or
// kMaxParts parts or more. The one test by which reading refuses a message and a listing
// marks it, whether the shape comes from the message or from the structure its server reports.
bool too_complex(const MimeShape& shape);

// The parsed form of a message; it owns what it refers to.
class Parsed {
 public:
  Parsed(const MimeTable* mime, MimeMessage* message) : mime_(mime), message_(message) {}
  Parsed(Parsed&& other) noexcept : mime_(other.mime_), message_(other.message_) { other.message_ = nullptr; }
  Parsed& operator=(Parsed&&) = delete;
  ~Parsed();
  const MimeMessage* get() const { return message_; }
  // The table that parsed it, which reads its fields and parts.
  const MimeTable& mime() const { return *mime_; }

 private:
  const MimeTable* mime_;
  MimeMessage* message_;
};

// One entry of a message's attachment index; it refers into the parsed message, which must
// outlive it.
struct Attachment {
  std::string name;  // as the parser decodes it; "attachment" when the part names none
  const MimeLeaf* part = nullptr;
  const MimeTable* mime = nullptr;

  // The content with its transfer encoding removed, and its length (counted as it is
  // decoded, never held, so an index of many attachments costs no copies).
  std::string content() const;
  std::size_t size() const;
};

// Fetches the raw message `query.uid` of `query.folder` on an open session. With
// `mark_seen` the folder is opened for writing, but nothing is marked here: the caller
// marks the message once it was described (`mark_seen`).
Result<std::string> load_on(Session& session, const Query& query, bool mark_seen, Deadline deadline);
// Opens a session (the process's TLS trust when `tls` is null), loads, and drops it.
Result<std::string> load(const Account& account, const Query& query, bool mark_seen,
                         const std::shared_ptr<const TlsConfig>& tls, Deadline deadline);
// UID STORE +FLAGS.SILENT (\Seen); a refusal is a failure.
Result<void> mark_seen(Session& session, std::uint32_t uid, Deadline deadline);

Result<Parsed> parse(std::string_view raw);
std::vector<Attachment> attachments(const Parsed& parsed);
std::string body_text(const Parsed& parsed);
std::string describe_parsed(const Parsed& parsed, std::uint32_t uid);
Result<std::string> describe(std::string_view raw, std::uint32_t uid);
std::string_view truncate(std::string_view text, std::size_t max);
// The addresses of a list, those without one left out.
std::vector<std::string> addresses(const std::vector<Address>& list);

// "email_list": the newest messages of the folder, narrowed by unread, age and a sender
// or subject text, as compact JSON. The session is left open read-only on the folder.
Result<std::string> list_on(Session& session, const Query& query, Deadline deadline);
// The UID SEARCH criteria for `query` at `now` (UTC seconds since the epoch).
std::string search_criteria(const Query& query, std::int64_t now);
// Whether a search text (lower-cased, not empty) is found in a header section's subject or
// in a sender's display name or address, as the MIME parser decodes them.
bool header_matches(std::string_view header, std::string_view needle);
// True only when the text surely is not, told from the raw bytes alone; false whenever the
// parser must decide.
bool surely_no_match(std::string_view header, std::string_view needle);

inline constexpr std::size_t kAttachmentLimit = 18'874'368;
// An attachment's name made safe as one file name inside the workspace: the last path
// piece, without control and reserved characters, at most 100 characters, "attachment"
// when nothing usable is left.
std::string safe_file_name(std::string_view name);
// "email_attachment"'s mail side: attachment `query.index` of the message, fetched without
// marking it seen, as (safe file name, content).
Result<std::pair<std::string, std::string>> download(const Account& account, const Query& query,
                                                     const std::shared_ptr<const TlsConfig>& tls, Deadline deadline);

// What the user is told when the workspace's writer refused to save attachment `target`:
// where the writer speaks of generated media, what became of the attachment (its name is
// taken, too long for the file system, or it could not be written); any other refusal, the
// path's own rules among them, is the writer's text unchanged.
std::string save_failure(const agent_tools::Workspace& workspace, std::string_view target, std::string_view refusal);

// The whole "email_read": load with the folder open for writing, describe, and only then
// mark the message seen, all on one session.
Result<std::string> read(const Account& account, const Query& query, const std::shared_ptr<const TlsConfig>& tls,
                         Deadline deadline);

// A composed message as the SMTP transport takes it: the envelope and the RFC 5322 bytes,
// formatted once, with CRLF line ends.
struct Outgoing {
  std::string from;
  std::vector<std::string> recipients;  // To, Cc and Bcc, in that order
  std::string raw;
};

struct Prepared {
  Outgoing message;
  std::string summary;  // what the user confirms before anything is sent
};

inline constexpr std::size_t kComposeBodyLimit = 65'536;
inline constexpr std::size_t kSubjectLimit = 998;
inline constexpr std::size_t kRecipientFieldLimit = 8'192;
inline constexpr std::size_t kMaxAttachments = 32;
// Recipients of one message in all (To, Cc and Bcc): the number every SMTP server must
// take in one transaction, and far above what a person writes to. A model-chosen list of
// hundreds is refused before the user is asked.
inline constexpr std::size_t kMaxRecipients = 100;

// One recipient field as a mailbox list; a blank field gives an empty list.
Result<std::vector<Address>> recipients(std::string_view field);
// An identifier as threading headers carry it ("<id>"), or none when it cannot be one.
std::optional<std::string> message_id(std::string_view id);

// Fetches the raw bytes of the message a reply answers.
using AnsweredLoader = std::function<Result<std::string>()>;

// "email_send" and "email_reply" up to the confirmation: checks the arguments, composes the
// message (threaded on a reply, with the workspace files named in `attachments`) and the
// summary the user confirms. Sends nothing and changes no mailbox: a reply's message is
// loaded through `answered`, which must not mark it seen.
Result<Prepared> prepare(const Query& query, const Account& account, const agent_tools::Workspace* workspace,
                         bool reply, const AnsweredLoader& answered);
// The same, loading the answered message from the account's server without marking it.
Result<Prepared> prepare(const Query& query, const Account& account, const agent_tools::Workspace* workspace,
                         bool reply, const std::shared_ptr<const TlsConfig>& tls, Deadline deadline);

}  // namespace tovira_app_server::mail::message

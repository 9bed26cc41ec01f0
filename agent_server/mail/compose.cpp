// Composing "email_send" and "email_reply": the checks of the model's arguments, the
// recipients of a reply, its threading headers and quoted text, workspace attachments, and
// the MIME message the mail part formats, with the summary the user confirms before it is
// sent.
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "agent_server/mail/message.hpp"
#include "agent_server/mail/texts.hpp"
#include "agent_server/workspace/workspace.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::mail::message {

using tovira::platform::fail;
namespace text = tovira::platform::text;

namespace {

bool blank(std::string_view s) { return trim_space(s).empty(); }

bool has_cr_lf_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool control_char(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// An address the envelope can carry as it is: one at sign between a local part and a
// domain, no white space, controls or angle brackets.
bool plain_address(std::string_view a) {
  if (a.empty() || a.size() > 320) return false;
  for (unsigned char c : a)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';') return false;
  auto at = a.rfind('@');
  return at != a.npos && at > 0 && at + 1 < a.size();
}

// A recipient field read the way RFC 5322 reads a mailbox list, only to tell whether all of
// it is one. The MIME parser steps over what it cannot read, so "a@b.example, not an
// address" would leave one mailbox and lose the rest without a word. Elements lie between
// the commas outside quoted strings, comments and domain literals; each is an address, or
// display-name words (atoms, full stops and quoted strings) and an address in angle
// brackets, with white space and comments around them; empty elements are allowed.
class MailboxListSyntax {
 public:
  explicit MailboxListSyntax(std::string_view field) : s_(field) {}

  // The number of mailboxes, or none when the field is not wholly a mailbox list.
  std::optional<std::size_t> count() {
    std::size_t n = 0;
    while (true) {
      if (!cfws()) return std::nullopt;
      if (at_end()) return n;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (!mailbox()) return std::nullopt;
      ++n;
      if (!at_end() && s_[i_++] != ',') return std::nullopt;
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  bool at(char c) const { return !at_end() && s_[i_] == c; }
  static bool atext(unsigned char c) {
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
  }

  // White space and comments; false for a comment that never ends.
  bool cfws() {
    while (!at_end()) {
      if (s_[i_] == ' ' || s_[i_] == '\t') {
        ++i_;
        continue;
      }
      if (s_[i_] != '(') return true;
      std::size_t depth = 0;
      do {
        if (at_end()) return false;
        char c = s_[i_++];
        if (c == '\\') {
          if (at_end()) return false;
          ++i_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        }
      } while (depth > 0);
    }
    return true;
  }
  bool quoted() {
    if (!at('"')) return false;
    for (++i_; !at_end(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == '"') {
        ++i_;
        return true;
      }
    }
    return false;
  }
  bool atoms(bool dots_anywhere) {
    std::size_t start = i_;
    while (!at_end() && (atext(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
    std::string_view run = s_.substr(start, i_ - start);
    if (run.empty()) return false;
    return dots_anywhere || (run.front() != '.' && run.back() != '.' && run.find("..") == std::string_view::npos);
  }
  bool addr_spec() {
    if (!(at('"') ? quoted() : atoms(false)) || !at('@')) return false;
    ++i_;
    if (!at('[')) return atoms(false);
    for (++i_; !at_end(); ++i_) {
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] == '[' || s_[i_] == '\\') return false;
    }
    return false;
  }
  bool element_ends() { return cfws() && (at_end() || at(',')); }
  bool mailbox() {
    std::size_t start = i_;
    if (addr_spec() && element_ends()) return true;
    i_ = start;
    while (at('"') ? quoted() : atoms(true))
      if (!cfws()) return false;
    if (!at('<')) return false;
    ++i_;
    if (!cfws() || !addr_spec() || !cfws() || !at('>')) return false;
    ++i_;
    return element_ends();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Every entry a mailbox with a plain address; a group or a broken entry fails the whole.
std::optional<std::vector<Address>> mailbox_list(const MimeTable& mime, std::string_view field) {
  auto list = mime.mailboxes(field);
  if (!list) return std::nullopt;
  std::vector<Address> out;
  for (auto& entry : *list) {
    if (!plain_address(entry.address)) return std::nullopt;
    std::string shown(trim_space(entry.name));
    if (has_cr_lf_nul(shown)) return std::nullopt;
    out.push_back({std::move(shown), std::move(entry.address)});
  }
  return out;
}

// One bare address as one mailbox without a display name.
std::optional<Address> one_mailbox(const MimeTable& mime, std::string_view address) {
  if (blank(address) || has_cr_lf_nul(address)) return std::nullopt;
  auto list = mailbox_list(mime, address);
  if (!list || list->size() != 1) return std::nullopt;
  return Address{"", (*list)[0].address};
}

std::string ascii_lower(std::string_view s) { return text::ascii_lower(s); }

// The RFC 5322 form of a mailbox for the summary: the name quoted when it holds a special.
std::string shown(const Address& a) {
  std::string_view name = trim_space(a.name);
  if (name.empty()) return a.address;
  bool quote = name.find_first_of("()<>[]:;@\\,.\"") != name.npos;
  std::string out;
  if (quote) {
    out.push_back('"');
    for (char c : name) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  } else {
    out = std::string(name);
  }
  return out + " <" + a.address + ">";
}

std::string joined(const std::vector<Address>& list) {
  std::string out;
  for (const auto& a : list) out += (out.empty() ? "" : ", ") + shown(a);
  return out;
}

// The last normal component of an attachment entry, or none (an entry ending in "..", an
// empty one, a root, a lone ".").
std::optional<std::string> attachment_name(std::string_view entry) {
  std::filesystem::path p{std::string(entry)};
  std::vector<std::string> parts;
  for (const auto& c : p) parts.push_back(c.string());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (parts.empty() || parts.back() == ".." || parts.back() == "/" || (parts.size() == 1 && p.has_root_path()))
    return std::nullopt;
  for (char32_t c : text::decode(parts.back()))
    if (control_char(c)) return std::nullopt;
  return parts.back();
}

// A fresh Message-ID's local part: 36 letters and digits from the system's random source.
std::optional<std::string> random_token() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 36) {
    unsigned char bytes[64];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    for (unsigned char b : bytes)
      if (b < 248 && out.size() < 36) out.push_back(kAlphabet[b % kAlphabet.size()]);  // 248 = 4 × 62
  }
  return out;
}

// The raw message with every line ended by CRLF, as SMTP and IMAP APPEND want it.
std::string crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 40);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
    out.push_back(s[i]);
  }
  return out;
}

// The draft formatted, its line ends made CRLF.
std::optional<std::string> build(const MimeTable& mime, const MimeDraft& draft) {
  auto raw = mime.format(draft);
  if (!raw) return std::nullopt;
  return crlf(*raw);
}

// Keeps the first of every address (ASCII case folded) across both lists, the account's
// own address counted as already seen.
void drop_repeats(const Account& account, std::vector<Address>& to, std::vector<Address>& cc) {
  std::set<std::string> seen{ascii_lower(account.address)};
  for (auto* list : {&to, &cc}) {
    std::vector<Address> kept;
    for (auto& a : *list)
      if (seen.insert(ascii_lower(a.address)).second) kept.push_back(std::move(a));
    *list = std::move(kept);
  }
}

// The answered message's quoted lines after the reply text.
std::string quoted(std::string body, std::string_view original) {
  body += "\n\n";
  std::string_view rest = truncate(original, 32'768);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != rest.npos && line.ends_with('\r')) line.remove_suffix(1);
    body += "> ";
    body += line;
    body += '\n';
    if (end == rest.npos) break;
    rest.remove_prefix(end + 1);
  }
  return body;
}

std::string reply_subject(const std::optional<std::string>& original) {
  std::string s(truncate(original ? *original : "", 512));
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  if (s.size() >= 3 && text::ascii_iequal(std::string_view(s).substr(0, 3), "re:")) return s;
  return "Re: " + s;
}

// A reply's recipients, subject, quoted text and threading headers, from the answered
// message's raw bytes.
Result<void> answer(const MimeTable& mime, const Query& query, const Account& account, std::string_view raw,
                    MimeDraft& h) {
  Parsed original = TRY(parse(raw));
  MimeEnvelope e = mime.envelope(original.get());
  auto answer_to = addresses(e.has_reply_to ? e.reply_to : e.from);
  h.to.clear();
  for (const auto& a : answer_to) {
    auto box = one_mailbox(mime, a);
    if (!box) return fail(std::string(texts::kReplyAddress));
    h.to.push_back(std::move(*box));
  }
  if (query.reply_all)
    for (const auto* list : {&e.to, &e.cc})
      for (const auto& a : addresses(*list))
        if (auto box = one_mailbox(mime, a)) h.cc.push_back(std::move(*box));
  drop_repeats(account, h.to, h.cc);
  h.subject = reply_subject(e.subject);
  h.body = quoted(std::move(h.body), body_text(original));
  if (auto id = e.message_id ? message_id(*e.message_id) : std::nullopt) {
    h.in_reply_to = *id;
    std::string refs;
    int used = 0;
    for (const auto& reference : e.references) {
      if (used == 24) break;
      if (auto earlier = message_id(reference)) {
        refs += *earlier + " ";
        ++used;
      }
    }
    h.references = refs + *id;
  }
  return {};
}

}  // namespace

Result<std::vector<Address>> recipients(std::string_view field) {
  if (blank(field)) return std::vector<Address>{};
  if (field.size() > kRecipientFieldLimit || has_cr_lf_nul(field)) return fail(std::string(texts::kRecipientFormat));
  // Nothing of the field may be dropped: the parser must give as many mailboxes as it holds.
  auto expected = MailboxListSyntax(field).count();
  if (!expected || *expected == 0) return fail(std::string(texts::kRecipientAddress));
  const MimeTable* mime = TRY(mime_part());
  auto list = mailbox_list(*mime, field);
  if (!list || list->size() != *expected) return fail(std::string(texts::kRecipientAddress));
  return std::move(*list);
}

std::optional<std::string> message_id(std::string_view id) {
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
  if (id.empty() || id.size() > 256 || id.find_first_of("<>") != id.npos) return std::nullopt;
  for (char32_t c : text::decode(id))
    if (c == 0x20 || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
        (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000)
      return std::nullopt;
  return "<" + std::string(id) + ">";
}

Result<Prepared> prepare(const Query& query, const Account& account, const agent_tools::Workspace* workspace,
                         bool reply, const AnsweredLoader& answered) {
  if (query.body.size() > kComposeBodyLimit || query.subject.size() > kSubjectLimit)
    return fail(std::string(texts::kOverLimit));
  // A line break would end the header and start another one.
  if (has_cr_lf_nul(query.subject)) return fail(std::string(texts::kSubjectBreak));
  if (reply ? blank(query.body) : blank(query.body) && blank(query.subject))
    return fail(std::string(texts::kNeedSubjectOrBody));
  const MimeTable* mime = TRY(mime_part());
  MimeDraft h;
  std::vector<Address> bcc;
  h.to = TRY(recipients(query.to));
  h.cc = TRY(recipients(query.cc));
  if (!reply) bcc = TRY(recipients(query.bcc));
  h.subject = std::string(trim_space(query.subject));
  h.body = query.body;

  auto sender = one_mailbox(*mime, account.address);
  if (!sender) return fail(std::string(texts::kInvalidAddress));
  h.from = Address{account.name, sender->address};
  auto token = random_token();
  if (!token) return fail(std::string(texts::kBuildFailed));
  // The sender's own domain, so the identifier is unique where the sender answers for it.
  h.message_id = *token + "@" + sender->address.substr(sender->address.rfind('@') + 1);

  if (reply) TRY(answer(*mime, query, account, TRY(answered()), h));
  if (h.to.empty()) return fail(std::string(texts::kNoRecipient));
  if (h.to.size() + h.cc.size() + bcc.size() > kMaxRecipients) return fail(std::string(texts::kTooManyRecipients));

  std::string attachments_line;
  for (const auto& entry : query.attachments) attachments_line += (attachments_line.empty() ? "" : ", ") + entry;
  std::string summary;
  summary += std::string(texts::kSummaryFrom) + account.address + "\n";
  summary += std::string(texts::kSummaryTo) + joined(h.to) + "\n";
  summary += std::string(texts::kSummaryCc) + joined(h.cc) + "\n";
  summary += std::string(texts::kSummaryBcc) + joined(bcc) + "\n";
  summary += std::string(texts::kSummarySubject) + h.subject + "\n";
  summary += std::string(texts::kSummaryAttachments) + attachments_line + "\n\n";
  summary += h.body;

  if (query.attachments.size() > kMaxAttachments) return fail(std::string(texts::kTooManyAttachments));
  std::size_t total = 0;
  for (const auto& entry : query.attachments) {
    if (!workspace) return fail(std::string(texts::kNoWorkspace));
    auto name = attachment_name(entry);
    if (!name) return fail(std::string(texts::kAttachmentName));
    // The workspace's own rules: inside the root, no symbolic link on the way, a regular file.
    auto opened = workspace->open_binary_file(entry);
    if (!opened) return fail(opened.error().message);
    auto bytes = tovira::platform::fs::read_up_to(opened->fd.get(), kAttachmentLimit - total + 1);
    if (!bytes) return fail(std::string(texts::kAttachmentUnreadable));
    total += bytes->size();
    if (total > kAttachmentLimit) return fail(std::string(texts::kAttachmentsTooLarge));
    h.files.emplace_back(std::move(*name), std::move(*bytes));
  }

  auto raw = build(*mime, h);
  if (!raw) return fail(std::string(texts::kBuildFailed));
  Prepared out;
  out.message.from = h.from.address;
  for (const auto* list : {&h.to, &h.cc, &bcc})
    for (const auto& a : *list) out.message.recipients.push_back(a.address);
  out.message.raw = std::move(*raw);
  out.summary = std::move(summary);
  return out;
}

Result<Prepared> prepare(const Query& query, const Account& account, const agent_tools::Workspace* workspace,
                         bool reply, const std::shared_ptr<const TlsConfig>& tls, Deadline deadline) {
  return prepare(query, account, workspace, reply, [&] { return load(account, query, false, tls, deadline); });
}

}  // namespace tovira_app_server::mail::message

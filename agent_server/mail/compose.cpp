// Composing "email_send" and "email_reply": the checks of the model's arguments, the
// recipients of a reply, its threading headers and quoted text, workspace attachments, and
// the MIME message GMime builds, with the summary the user confirms before it is sent.
#include <fcntl.h>
#include <gmime/gmime.h>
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

template <typename T>
struct Owned {
  T* p;
  explicit Owned(T* v) : p(v) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) g_object_unref(p);
  }
};

bool blank(std::string_view s) { return trim_space(s).empty(); }

bool has_cr_lf_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool control_char(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Addresses are read strictly: a list GMime would only guess at is not a list.
GMimeParserOptions* strict_options() {
  static GMimeParserOptions* options = [] {
    gmime_ready();
    GMimeParserOptions* o = g_mime_parser_options_new();
    g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_STRICT);
    return o;
  }();
  return options;
}

// An address the envelope can carry as it is: one at sign between a local part and a
// domain, no white space, controls or angle brackets.
bool plain_address(std::string_view a) {
  if (a.empty() || a.size() > 320) return false;
  for (unsigned char c : a)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';') return false;
  auto at = a.rfind('@');
  return at != a.npos && at > 0 && at + 1 < a.size();
}

// Every entry a mailbox with a plain address; a group or a broken entry fails the whole.
std::optional<std::vector<Address>> mailbox_list(std::string_view field) {
  std::string copy(field);
  InternetAddressList* parsed = internet_address_list_parse(strict_options(), copy.c_str());
  if (!parsed) return std::nullopt;
  Owned<InternetAddressList> list(parsed);
  std::vector<Address> out;
  int n = internet_address_list_length(list.p);
  for (int i = 0; i < n; ++i) {
    InternetAddress* entry = internet_address_list_get_address(list.p, i);
    if (!INTERNET_ADDRESS_IS_MAILBOX(entry)) return std::nullopt;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry));
    if (!addr || !plain_address(addr)) return std::nullopt;
    const char* name = internet_address_get_name(entry);
    std::string shown = name ? std::string(trim_space(name)) : std::string();
    if (has_cr_lf_nul(shown)) return std::nullopt;
    out.push_back({std::move(shown), addr});
  }
  return out;
}

// One bare address as one mailbox without a display name.
std::optional<Address> one_mailbox(std::string_view address) {
  if (blank(address) || has_cr_lf_nul(address)) return std::nullopt;
  auto list = mailbox_list(address);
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

struct Attached {
  std::string name;
  std::string bytes;
};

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

struct Headers {
  Address from;
  std::vector<Address> to, cc, bcc;
  std::string subject;
  std::string message_id;  // without angle brackets
  std::optional<std::string> in_reply_to, references;
};

std::optional<std::string> build(const Headers& h, const std::string& body, const std::vector<Attached>& files) {
  Owned<GMimeMessage> m(g_mime_message_new(FALSE));
  g_mime_message_add_mailbox(m.p, GMIME_ADDRESS_TYPE_FROM, h.from.name.empty() ? nullptr : h.from.name.c_str(),
                             h.from.address.c_str());
  for (const auto& a : h.to)
    g_mime_message_add_mailbox(m.p, GMIME_ADDRESS_TYPE_TO, a.name.empty() ? nullptr : a.name.c_str(),
                               a.address.c_str());
  for (const auto& a : h.cc)
    g_mime_message_add_mailbox(m.p, GMIME_ADDRESS_TYPE_CC, a.name.empty() ? nullptr : a.name.c_str(),
                               a.address.c_str());
  g_mime_message_set_subject(m.p, h.subject.c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(m.p, now);
  g_date_time_unref(now);
  g_mime_message_set_message_id(m.p, h.message_id.c_str());
  GMimeObject* top = GMIME_OBJECT(m.p);
  if (h.in_reply_to) g_mime_object_set_header(top, "In-Reply-To", h.in_reply_to->c_str(), nullptr);
  if (h.references) g_mime_object_set_header(top, "References", h.references->c_str(), nullptr);
  g_mime_object_set_header(top, "MIME-Version", "1.0", nullptr);

  Owned<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
  Owned<GMimeTextPart> text_part(g_mime_text_part_new_with_subtype("plain"));
  g_mime_text_part_set_text(text_part.p, body.c_str());
  g_mime_text_part_set_charset(text_part.p, "utf-8");
  GMimePart* as_part = GMIME_PART(text_part.p);
  g_mime_part_set_content_encoding(as_part,
                                   g_mime_part_get_best_content_encoding(as_part, GMIME_ENCODING_CONSTRAINT_7BIT));
  g_mime_multipart_add(mixed.p, GMIME_OBJECT(text_part.p));
  for (const auto& f : files) {
    Owned<GMimePart> part(g_mime_part_new_with_type("application", "octet-stream"));
    g_mime_object_set_disposition(GMIME_OBJECT(part.p), "attachment");
    g_mime_part_set_filename(part.p, f.name.c_str());
    Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(f.bytes.data(), f.bytes.size()));
    Owned<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.p, GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part.p, content.p);
    g_mime_part_set_content_encoding(part.p, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(mixed.p, GMIME_OBJECT(part.p));
  }
  g_mime_message_set_mime_part(m.p, GMIME_OBJECT(mixed.p));

  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  char* raw = g_mime_object_to_string(top, options);
  g_mime_format_options_free(options);
  if (!raw) return std::nullopt;
  std::string out = crlf(raw);
  g_free(raw);
  return out;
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

std::string reply_subject(const char* original) {
  std::string s(truncate(original ? original : "", 512));
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  if (s.size() >= 3 && text::ascii_iequal(std::string_view(s).substr(0, 3), "re:")) return s;
  return "Re: " + s;
}

}  // namespace

Result<std::vector<Address>> recipients(std::string_view field) {
  if (blank(field)) return std::vector<Address>{};
  if (field.size() > kRecipientFieldLimit || has_cr_lf_nul(field)) return fail(std::string(texts::kRecipientFormat));
  auto list = mailbox_list(field);
  if (!list || list->empty()) return fail(std::string(texts::kRecipientAddress));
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
  if (query.body.size() > kComposeBodyLimit || query.subject.size() > kSubjectLimit || has_cr_lf_nul(query.subject))
    return fail(std::string(texts::kOverLimit));
  if (reply ? blank(query.body) : blank(query.body) && blank(query.subject))
    return fail(std::string(texts::kNeedSubjectOrBody));
  Headers h;
  h.to = TRY(recipients(query.to));
  h.cc = TRY(recipients(query.cc));
  if (!reply) h.bcc = TRY(recipients(query.bcc));
  h.subject = std::string(trim_space(query.subject));
  std::string body = query.body;

  auto sender = one_mailbox(account.address);
  if (!sender) return fail(std::string(texts::kInvalidAddress));
  h.from = Address{account.name, sender->address};
  auto token = random_token();
  if (!token) return fail(std::string(texts::kBuildFailed));
  // The sender's own domain, so the identifier is unique where the sender answers for it.
  h.message_id = *token + "@" + sender->address.substr(sender->address.rfind('@') + 1);

  if (reply) {
    std::string raw = TRY(answered());
    Parsed original = TRY(parse(raw));
    GMimeMessage* m = original.get();
    bool has_reply_to = g_mime_object_get_header(GMIME_OBJECT(m), "Reply-To") != nullptr;
    auto answer_to = addresses(has_reply_to ? g_mime_message_get_reply_to(m) : g_mime_message_get_from(m));
    h.to.clear();
    for (const auto& a : answer_to) {
      auto box = one_mailbox(a);
      if (!box) return fail(std::string(texts::kReplyAddress));
      h.to.push_back(std::move(*box));
    }
    if (query.reply_all)
      for (InternetAddressList* list : {g_mime_message_get_to(m), g_mime_message_get_cc(m)})
        for (const auto& a : addresses(list))
          if (auto box = one_mailbox(a)) h.cc.push_back(std::move(*box));
    drop_repeats(account, h.to, h.cc);
    h.subject = reply_subject(g_mime_message_get_subject(m));
    body = quoted(std::move(body), body_text(original));
    const char* own_id = g_mime_message_get_message_id(m);
    if (auto id = own_id ? message_id(own_id) : std::nullopt) {
      h.in_reply_to = *id;
      std::string refs;
      if (const char* header = g_mime_object_get_header(GMIME_OBJECT(m), "References")) {
        GMimeReferences* parsed = g_mime_references_parse(strict_options(), header);
        int n = parsed ? g_mime_references_length(parsed) : 0;
        int used = 0;
        for (int i = 0; i < n && used < 24; ++i)
          if (auto earlier = message_id(g_mime_references_get_message_id(parsed, i))) {
            refs += *earlier + " ";
            ++used;
          }
        if (parsed) g_mime_references_free(parsed);
      }
      h.references = refs + *id;
    }
  }
  if (h.to.empty()) return fail(std::string(texts::kNoRecipient));
  if (h.to.size() + h.cc.size() + h.bcc.size() > kMaxRecipients) return fail(std::string(texts::kTooManyRecipients));

  std::string attachments_line;
  for (const auto& entry : query.attachments) attachments_line += (attachments_line.empty() ? "" : ", ") + entry;
  std::string summary;
  summary += std::string(texts::kSummaryFrom) + account.address + "\n";
  summary += std::string(texts::kSummaryTo) + joined(h.to) + "\n";
  summary += std::string(texts::kSummaryCc) + joined(h.cc) + "\n";
  summary += std::string(texts::kSummaryBcc) + joined(h.bcc) + "\n";
  summary += std::string(texts::kSummarySubject) + h.subject + "\n";
  summary += std::string(texts::kSummaryAttachments) + attachments_line + "\n\n";
  summary += body;

  if (query.attachments.size() > kMaxAttachments) return fail(std::string(texts::kTooManyAttachments));
  std::vector<Attached> files;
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
    files.push_back({std::move(*name), std::move(*bytes)});
  }

  auto raw = build(h, body, files);
  if (!raw) return fail(std::string(texts::kBuildFailed));
  Prepared out;
  out.message.from = h.from.address;
  for (const auto* list : {&h.to, &h.cc, &h.bcc})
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

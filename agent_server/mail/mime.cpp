// The MIME work that needs GMime: parsing a message and reading its fields, parts and
// contents, reading recipient fields strictly, and formatting an outgoing message. Its
// objects make the mail part (mime_part.hpp), so nothing else of the agent server links
// GMime or GLib.
#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "agent_server/mail/mime_part.hpp"

// GMimeMessage and GMimeObject under the names the table gives them.
struct tovira_app_server::mail::message::MimeMessage {};
struct tovira_app_server::mail::message::MimeLeaf {};

namespace tovira_app_server::mail::message {

namespace {

void gmime_once() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

GMimeMessage* gmime(const MimeMessage* m) { return reinterpret_cast<GMimeMessage*>(const_cast<MimeMessage*>(m)); }
GMimeObject* gmime(const MimeLeaf* leaf) { return reinterpret_cast<GMimeObject*>(const_cast<MimeLeaf*>(leaf)); }

template <typename T>
struct Unref {
  T* p;
  explicit Unref(T* v) : p(v) {}
  Unref(const Unref&) = delete;
  Unref& operator=(const Unref&) = delete;
  ~Unref() {
    if (p) g_object_unref(p);
  }
};

// Addresses are read strictly: a list GMime would only guess at is not a list.
GMimeParserOptions* strict_options() {
  static GMimeParserOptions* options = [] {
    gmime_once();
    GMimeParserOptions* o = g_mime_parser_options_new();
    g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_STRICT);
    return o;
  }();
  return options;
}

std::optional<std::string> text_or_none(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

bool is_attachment_part(GMimeObject* object) {
  if (!GMIME_IS_PART(object)) return false;
  GMimePart* part = GMIME_PART(object);
  return g_mime_part_is_attachment(part) || g_mime_object_get_content_disposition_parameter(object, "filename") ||
         g_mime_object_get_content_type_parameter(object, "name");
}

void collect(GMimeObject*, GMimeObject* part, gpointer data) {
  static_cast<std::vector<GMimeObject*>*>(data)->push_back(part);
}

// The leaf parts in document order.
std::vector<GMimeObject*> leaf_parts(const MimeMessage* message) {
  std::vector<GMimeObject*> parts;
  GMimeObject* top = g_mime_message_get_mime_part(gmime(message));
  if (!top) return {};
  if (GMIME_IS_MULTIPART(top))
    g_mime_multipart_foreach(GMIME_MULTIPART(top), collect, &parts);
  else
    parts.push_back(top);
  return parts;
}

std::size_t depth_of(GMimeObject* object, std::size_t level, std::size_t max_nesting) {
  if (level > max_nesting) return level;
  if (!GMIME_IS_MULTIPART(object)) return level;
  std::size_t deepest = level;
  GMimeMultipart* multi = GMIME_MULTIPART(object);
  int count = g_mime_multipart_get_count(multi);
  for (int i = 0; i < count && deepest <= max_nesting; ++i)
    deepest = std::max(deepest, depth_of(g_mime_multipart_get_part(multi, i), level + 1, max_nesting));
  return deepest;
}

std::size_t count_parts(GMimeObject* object, std::size_t budget) {
  if (!GMIME_IS_MULTIPART(object)) return 1;
  std::size_t total = 1;
  GMimeMultipart* multi = GMIME_MULTIPART(object);
  int count = g_mime_multipart_get_count(multi);
  for (int i = 0; i < count && total <= budget; ++i) total += count_parts(g_mime_multipart_get_part(multi, i), budget);
  return total;
}

// A part's content with its transfer encoding removed, written to `sink`.
void write_decoded(GMimePart* part, GMimeStream* sink) {
  if (GMimeDataWrapper* wrapper = g_mime_part_get_content(part)) g_mime_data_wrapper_write_to_stream(wrapper, sink);
}

std::string stream_bytes(GMimeStream* mem) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// A text part's content in UTF-8, every byte of it: a NUL inside the text ends nothing.
std::string text_of(GMimeObject* object) {
  Unref<GMimeStream> mem{g_mime_stream_mem_new()};
  const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
  GMimeFilter* convert = nullptr;
  if (charset && g_ascii_strcasecmp(charset, "utf-8") != 0 && g_ascii_strcasecmp(charset, "us-ascii") != 0)
    convert = g_mime_filter_charset_new(charset, "utf-8");
  if (!convert) {
    write_decoded(GMIME_PART(object), mem.p);
    return stream_bytes(mem.p);
  }
  Unref<GMimeStream> filtered{g_mime_stream_filter_new(mem.p)};
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.p), convert);
  g_object_unref(convert);
  write_decoded(GMIME_PART(object), filtered.p);
  g_mime_stream_flush(filtered.p);
  return stream_bytes(mem.p);
}

std::string rfc3339(GDateTime* date) {
  gchar* main = g_date_time_format(date, "%Y-%m-%dT%H:%M:%S");
  std::string out(main ? main : "");
  g_free(main);
  GTimeSpan offset = g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  long minutes = offset < 0 ? -offset : offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  return out + zone;
}

// Every mailbox of a list, the members of a group in its place.
void flatten(InternetAddressList* list, std::vector<Address>& out) {
  if (!list) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* entry = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(entry)) {
      flatten(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(entry)), out);
    } else {
      const char* name = internet_address_get_name(entry);
      const char* addr = INTERNET_ADDRESS_IS_MAILBOX(entry)
                             ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry))
                             : nullptr;
      out.push_back({name ? name : "", addr ? addr : ""});
    }
  }
}

std::vector<Address> flattened(InternetAddressList* list) {
  std::vector<Address> out;
  flatten(list, out);
  return out;
}

MimeParse parse(std::string_view raw, std::size_t max_nesting, std::size_t max_parts) {
  gmime_once();
  Unref<GMimeStream> stream{g_mime_stream_mem_new_with_buffer(raw.data(), raw.size())};
  // A listing parses hundreds of header sections: each thread keeps one parser and gives it
  // every new stream, instead of building a parser, with its buffers, per message. The
  // message keeps its own reference to its stream, so the next parse changes nothing of it.
  thread_local Unref<GMimeParser> parser{g_mime_parser_new()};
  g_mime_parser_init_with_stream(parser.p, stream.p);
  GMimeMessage* message = g_mime_parser_construct_message(parser.p, nullptr);
  // Nor does the parser hold on to this stream until the next parse.
  thread_local Unref<GMimeStream> idle{g_mime_stream_mem_new()};
  g_mime_parser_init_with_stream(parser.p, idle.p);
  if (!message) return {};
  MimeParse parsed{MimeParse::Status::parsed, reinterpret_cast<MimeMessage*>(message), {}};
  if (GMimeObject* top = g_mime_message_get_mime_part(message))
    parsed.shape = {depth_of(top, 0, max_nesting), count_parts(top, max_parts)};
  return parsed;
}

void release(MimeMessage* message) {
  if (message) g_object_unref(gmime(message));
}

MimeSender sender(const MimeMessage* message) {
  GMimeMessage* m = gmime(message);
  return {text_or_none(g_mime_message_get_subject(m)), flattened(g_mime_message_get_from(m))};
}

MimeEnvelope envelope(const MimeMessage* message) {
  GMimeMessage* m = gmime(message);
  MimeEnvelope e;
  e.subject = text_or_none(g_mime_message_get_subject(m));
  e.from = flattened(g_mime_message_get_from(m));
  e.to = flattened(g_mime_message_get_to(m));
  e.cc = flattened(g_mime_message_get_cc(m));
  e.reply_to = flattened(g_mime_message_get_reply_to(m));
  e.has_reply_to = g_mime_object_get_header(GMIME_OBJECT(m), "Reply-To") != nullptr;
  if (GDateTime* date = g_mime_message_get_date(m)) e.date = rfc3339(date);
  e.message_id = text_or_none(g_mime_message_get_message_id(m));
  if (const char* header = g_mime_object_get_header(GMIME_OBJECT(m), "References")) {
    GMimeReferences* parsed = g_mime_references_parse(strict_options(), header);
    int n = parsed ? g_mime_references_length(parsed) : 0;
    for (int i = 0; i < n; ++i)
      if (const char* id = g_mime_references_get_message_id(parsed, i)) e.references.emplace_back(id);
    if (parsed) g_mime_references_free(parsed);
  }
  return e;
}

MimeBody body(const MimeMessage* message) {
  auto parts = leaf_parts(message);
  auto first = [&](const char* subtype) -> GMimeObject* {
    for (GMimeObject* object : parts) {
      if (!GMIME_IS_TEXT_PART(object) || is_attachment_part(object)) continue;
      GMimeContentType* type = g_mime_object_get_content_type(object);
      if (g_mime_content_type_is_type(type, "text", subtype)) return object;
    }
    return nullptr;
  };
  if (GMimeObject* plain = first("plain")) return {MimeBody::Kind::plain, text_of(plain)};
  if (GMimeObject* html = first("html")) return {MimeBody::Kind::html, text_of(html)};
  return {};
}

std::vector<MimeAttachment> attachments(const MimeMessage* message) {
  std::vector<MimeAttachment> out;
  for (GMimeObject* object : leaf_parts(message)) {
    if (!is_attachment_part(object)) continue;
    const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
    if (!name) name = g_mime_object_get_content_type_parameter(object, "name");
    out.push_back({name ? name : "attachment", reinterpret_cast<const MimeLeaf*>(object)});
  }
  return out;
}

// The decoded length of base64 content written in the clean form (alphabet characters in
// whole quanta, white space between them, one or two "=" only at the very end), which is
// what the decoder gives for it: three bytes a quantum, less one per "=". None for any
// other content, which is then decoded to be counted. The classes are counted branch-free,
// so the pass runs at memory speed.
constexpr std::array<std::uint64_t, 256> kBase64Classes = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) t[c] = 1;
  t['='] = std::uint64_t{1} << 21;
  for (unsigned char c : std::string_view(" \t\r\n")) t[c] = std::uint64_t{1} << 42;
  return t;
}();

std::optional<std::size_t> clean_base64_length(GMimeStream* encoded) {
  if (g_mime_stream_reset(encoded) != 0) return std::nullopt;
  std::size_t letters = 0, pads = 0, others = 0;
  bool padded = false;  // an "=" was seen: nothing but "=" and white space may follow
  std::vector<char> buffer(65536);
  while (true) {
    gssize n = g_mime_stream_read(encoded, buffer.data(), buffer.size());
    if (n < 0) {
      g_mime_stream_reset(encoded);
      return std::nullopt;
    }
    if (n == 0) break;
    // One table lookup a byte, the three classes counted in fields of one word (a chunk
    // holds fewer than 2^21 bytes, so no field overflows into the next).
    std::uint64_t packed = 0;
    for (gssize i = 0; i < n; ++i)
      packed += kBase64Classes[static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)])];
    std::size_t chunk_letters = packed & 0x1fffff, chunk_pads = (packed >> 21) & 0x1fffff, chunk_space = packed >> 42;
    others += static_cast<std::size_t>(n) - chunk_letters - chunk_pads - chunk_space;
    if (chunk_pads > 0 || padded) {
      // Letters may come only before the first "=".
      std::string_view text(buffer.data(), static_cast<std::size_t>(n));
      std::size_t first = padded ? 0 : text.find('=');
      for (char c : text.substr(first))
        if (c != '=' && c != ' ' && c != '\t' && c != '\r' && c != '\n') others = 1;
      padded = true;
    }
    letters += chunk_letters;
    pads += chunk_pads;
  }
  g_mime_stream_reset(encoded);
  if (others != 0 || pads > 2 || (letters + pads) % 4 != 0) return std::nullopt;
  return (letters + pads) / 4 * 3 - pads;
}

std::size_t size(const MimeLeaf* leaf) {
  GMimePart* part = GMIME_PART(gmime(leaf));
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return 0;
  // Base64 as senders write it is counted without being decoded.
  if (g_mime_data_wrapper_get_encoding(wrapper) == GMIME_CONTENT_ENCODING_BASE64)
    if (GMimeStream* encoded = g_mime_data_wrapper_get_stream(wrapper))
      if (auto length = clean_base64_length(encoded)) return *length;
  Unref<GMimeStream> counter{g_mime_stream_null_new()};
  write_decoded(part, counter.p);
  return GMIME_STREAM_NULL(counter.p)->written;
}

std::string content(const MimeLeaf* leaf) {
  Unref<GMimeStream> mem{g_mime_stream_mem_new()};
  write_decoded(GMIME_PART(gmime(leaf)), mem.p);
  return stream_bytes(mem.p);
}

std::optional<std::vector<Address>> mailboxes(std::string_view field) {
  std::string copy(field);
  InternetAddressList* parsed = internet_address_list_parse(strict_options(), copy.c_str());
  if (!parsed) return std::nullopt;
  Unref<InternetAddressList> list(parsed);
  std::vector<Address> out;
  int n = internet_address_list_length(list.p);
  for (int i = 0; i < n; ++i) {
    InternetAddress* entry = internet_address_list_get_address(list.p, i);
    if (!INTERNET_ADDRESS_IS_MAILBOX(entry)) return std::nullopt;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry));
    const char* name = internet_address_get_name(entry);
    out.push_back({name ? name : "", addr ? addr : ""});
  }
  return out;
}

const char* name_or_null(const Address& a) { return a.name.empty() ? nullptr : a.name.c_str(); }

std::optional<std::string> format(const MimeDraft& d) {
  gmime_once();
  Unref<GMimeMessage> m(g_mime_message_new(FALSE));
  g_mime_message_add_mailbox(m.p, GMIME_ADDRESS_TYPE_FROM, name_or_null(d.from), d.from.address.c_str());
  for (const auto& a : d.to) g_mime_message_add_mailbox(m.p, GMIME_ADDRESS_TYPE_TO, name_or_null(a), a.address.c_str());
  for (const auto& a : d.cc) g_mime_message_add_mailbox(m.p, GMIME_ADDRESS_TYPE_CC, name_or_null(a), a.address.c_str());
  g_mime_message_set_subject(m.p, d.subject.c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(m.p, now);
  g_date_time_unref(now);
  g_mime_message_set_message_id(m.p, d.message_id.c_str());
  GMimeObject* top = GMIME_OBJECT(m.p);
  if (d.in_reply_to) g_mime_object_set_header(top, "In-Reply-To", d.in_reply_to->c_str(), nullptr);
  if (d.references) g_mime_object_set_header(top, "References", d.references->c_str(), nullptr);
  g_mime_object_set_header(top, "MIME-Version", "1.0", nullptr);

  Unref<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
  Unref<GMimeTextPart> text_part(g_mime_text_part_new_with_subtype("plain"));
  g_mime_text_part_set_text(text_part.p, d.body.c_str());
  g_mime_text_part_set_charset(text_part.p, "utf-8");
  GMimePart* as_part = GMIME_PART(text_part.p);
  g_mime_part_set_content_encoding(as_part,
                                   g_mime_part_get_best_content_encoding(as_part, GMIME_ENCODING_CONSTRAINT_7BIT));
  g_mime_multipart_add(mixed.p, GMIME_OBJECT(text_part.p));
  for (const auto& [name, bytes] : d.files) {
    Unref<GMimePart> part(g_mime_part_new_with_type("application", "octet-stream"));
    g_mime_object_set_disposition(GMIME_OBJECT(part.p), "attachment");
    g_mime_part_set_filename(part.p, name.c_str());
    Unref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Unref<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.p, GMIME_CONTENT_ENCODING_DEFAULT));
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
  std::string out(raw);
  g_free(raw);
  return out;
}

std::string lower(std::string_view s) {
  gchar* down = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(down ? down : "");
  g_free(down);
  return out;
}

}  // namespace

}  // namespace tovira_app_server::mail::message

// The part's one entry (desktop/mail_part.cpp makes it the file's only visible symbol).
extern "C" __attribute__((visibility("default"))) const tovira_app_server::mail::message::MimeTable* tovira_mail() {
  namespace m = tovira_app_server::mail::message;
  static const m::MimeTable table{
      .revision = m::MimeTable::kRevision,
      .parse = &m::parse,
      .release = &m::release,
      .sender = &m::sender,
      .envelope = &m::envelope,
      .body = &m::body,
      .attachments = &m::attachments,
      .content = &m::content,
      .size = &m::size,
      .mailboxes = &m::mailboxes,
      .format = &m::format,
      .lower = &m::lower,
  };
  return &table;
}

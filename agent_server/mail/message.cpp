#include "agent_server/mail/message.hpp"

#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "agent_server/mail/texts.hpp"
#include "platform/json/json.hpp"
#include "platform/json/unique_top.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::mail::message {

using Json = tovira::platform::json::Json;
namespace json = tovira::platform::json;
using tovira::platform::fail;

namespace {

Result<void> refuse(std::string_view text) { return fail(std::string(text)); }

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The byte length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  return 4;
}

std::string_view trim_unicode(std::string_view s) {
  // Walk characters from the front, then from the back, dropping white space.
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = std::min(sequence_length(static_cast<unsigned char>(s[begin])), s.size() - begin);
    auto chars = tovira::platform::text::decode(s.substr(begin, n));
    if (chars.size() != 1 || !unicode_space(chars[0])) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    auto chars = tovira::platform::text::decode(s.substr(start, end - start));
    if (chars.size() != 1 || !unicode_space(chars[0])) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// A readable plain text of an HTML body: tags dropped, block ends as line breaks, script
// and style content left out, the common entities decoded.
std::string html_to_text(std::string_view html) {
  std::string out;
  std::size_t i = 0;
  auto lower_at = [&](std::size_t at, std::string_view word) {
    if (at + word.size() > html.size()) return false;
    return tovira::platform::text::ascii_iequal(html.substr(at, word.size()), word);
  };
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      for (std::string_view skipped : {"script", "style"}) {
        if (lower_at(i + 1, skipped)) {
          std::string close = "</" + std::string(skipped);
          std::size_t at = i;
          while (at < html.size() && !lower_at(at, close)) ++at;
          i = at;
          break;
        }
      }
      std::size_t end = html.find('>', i);
      if (end == html.npos) break;
      std::string_view tag = html.substr(i + 1, end - i - 1);
      for (std::string_view block : {"br", "/p", "p", "/div", "/li", "/tr", "/h1", "/h2", "/h3", "/table"}) {
        if (tag.size() >= block.size() && tovira::platform::text::ascii_iequal(tag.substr(0, block.size()), block) &&
            (tag.size() == block.size() || tag[block.size()] == ' ' || tag[block.size()] == '/')) {
          if (!out.empty() && out.back() != '\n') out.push_back('\n');
          break;
        }
      }
      i = end + 1;
      continue;
    }
    if (c == '&') {
      std::size_t semi = html.find(';', i);
      if (semi != html.npos && semi - i <= 10) {
        std::string_view name = html.substr(i + 1, semi - i - 1);
        std::string decoded;
        if (name == "amp")
          decoded = "&";
        else if (name == "lt")
          decoded = "<";
        else if (name == "gt")
          decoded = ">";
        else if (name == "quot")
          decoded = "\"";
        else if (name == "apos" || name == "#39")
          decoded = "'";
        else if (name == "nbsp")
          decoded = " ";
        else if (name.size() > 1 && name[0] == '#') {
          unsigned value = 0;
          bool hex = name[1] == 'x' || name[1] == 'X';
          std::string_view digits = name.substr(hex ? 2 : 1);
          auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
          if (ec == std::errc() && p == digits.data() + digits.size() && value > 0 && value < 0x110000)
            decoded = tovira::platform::text::encode(std::u32string(1, static_cast<char32_t>(value)));
        }
        if (!decoded.empty()) {
          out += decoded;
          i = semi + 1;
          continue;
        }
      }
    }
    if (c != '\r') out.push_back(c);
    ++i;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

}  // namespace

std::string_view trim_space(std::string_view text) { return trim_unicode(text); }

Result<Query> Query::parse(std::string_view arguments) {
  auto invalid = [] { return fail(std::string(texts::kToolArguments)); };
  // A key given twice refuses the whole call.
  auto parsed = json::parse_unique_top(arguments);
  if (!parsed || !parsed->is_object()) return invalid();
  const Json& doc = *parsed;
  Query q;
  for (const auto& [key, value] : doc.items()) {
    auto text = [&](std::string& field) {
      if (!value.is_string()) return false;
      field = value.get<std::string>();
      return true;
    };
    auto flag = [&](bool& field) {
      if (!value.is_boolean()) return false;
      field = value.get<bool>();
      return true;
    };
    auto number = [&]<typename T>(T& field) {
      if (!value.is_number_unsigned()) return false;
      auto v = value.get<std::uint64_t>();
      if (v > std::numeric_limits<T>::max()) return false;
      field = static_cast<T>(v);
      return true;
    };
    bool ok = true;
    if (key == "folder")
      ok = text(q.folder);
    else if (key == "unread")
      ok = flag(q.unread);
    else if (key == "query")
      ok = text(q.query);
    else if (key == "days")
      ok = number(q.days);
    else if (key == "limit")
      ok = number(q.limit);
    else if (key == "uid")
      ok = number(q.uid);
    else if (key == "index")
      ok = number(q.index);
    else if (key == "path")
      ok = text(q.path);
    else if (key == "to")
      ok = text(q.to);
    else if (key == "cc")
      ok = text(q.cc);
    else if (key == "bcc")
      ok = text(q.bcc);
    else if (key == "subject")
      ok = text(q.subject);
    else if (key == "body")
      ok = text(q.body);
    else if (key == "reply_all")
      ok = flag(q.reply_all);
    else if (key == "attachments") {
      ok = value.is_array();
      for (const auto& item : value)
        if (ok && item.is_string())
          q.attachments.push_back(item.get<std::string>());
        else
          ok = false;
    }
    if (!ok) return invalid();
  }
  return q;
}

Result<std::string_view> Query::folder_name() const {
  std::string_view name = trim_unicode(folder);
  if (name.size() > 512) return fail(std::string(texts::kFolderName));
  for (char32_t c : tovira::platform::text::decode(name))
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return fail(std::string(texts::kFolderName));
  if (name.empty()) return std::string_view("INBOX");
  return name;
}

Parsed::~Parsed() {
  if (message_) mime_->release(message_);
}

Result<std::string> load_on(Session& session, const Query& query, bool mark_seen, Deadline deadline) {
  if (query.uid == 0) return fail(std::string(texts::kUidMissing));
  std::string_view folder = TRY(query.folder_name());
  TRY(select(session, folder, !mark_seen, deadline));
  std::string uid = std::to_string(query.uid);
  auto fetched =
      session.command("UID FETCH " + uid, {}, "(UID BODY.PEEK[]<0." + std::to_string(kRawLimit + 1) + ">)", deadline);
  // A refused FETCH says nothing about the message: it is a failure, not an absence.
  if (!fetched || fetched->status != "OK") return fail(std::string(texts::kReadFailed));
  std::optional<std::string> bytes;
  for (auto& response : fetched->untagged) {
    std::string_view text = std::string_view(response).substr(std::min<std::size_t>(2, response.size()));
    auto items = parse_items(text);
    // A FETCH response that does not parse was framed wrong (a literal that lied about its
    // length, say): the answer cannot be read, which says nothing of whether the mail exists.
    if (!items && is_fetch_response(text)) return fail(std::string(texts::kReadFailed));
    // The response's own bytes are not needed again once it is parsed.
    std::string().swap(response);
    if (!items || items->size() < 3 || !tovira::platform::text::ascii_iequal((*items)[1].text, "FETCH") ||
        !(*items)[2].is_list())
      continue;
    auto& list = (*items)[2].items;
    bool ours = false;
    std::optional<std::string> data;
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
      if (tovira::platform::text::ascii_iequal(list[i].text, "UID")) ours = list[i + 1].text == uid;
      if (list[i].kind == Value::Kind::atom && list[i].text.size() >= 5 &&
          tovira::platform::text::ascii_iequal(std::string_view(list[i].text).substr(0, 5), "BODY["))
        if (list[i + 1].kind == Value::Kind::string) data = std::move(list[i + 1].text);
    }
    if (ours) bytes = std::move(data);
  }
  if (!bytes) return fail(std::string(texts::kMessageMissing));
  if (bytes->size() > kRawLimit) return fail(std::string(texts::kMessageTooLarge));
  return std::move(*bytes);
}

Result<void> mark_seen(Session& session, std::uint32_t uid, Deadline deadline) {
  auto stored = session.command("UID STORE " + std::to_string(uid), {}, "+FLAGS.SILENT (\\Seen)", deadline);
  if (!stored || stored->status != "OK") return refuse(texts::kMarkSeenFailed);
  return {};
}

Result<std::string> load(const Account& account, const Query& query, bool mark,
                         const std::shared_ptr<const TlsConfig>& tls, Deadline deadline) {
  auto session = tls ? TRY(connect_imap(account, *tls, deadline)) : TRY(imap(account, deadline));
  return load_on(session, query, mark, deadline);
}

namespace {

bool ascii_letter_match(std::string_view text, std::size_t at, std::string_view lower_word) {
  if (at + lower_word.size() > text.size()) return false;
  for (std::size_t k = 0; k < lower_word.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[k]) return false;
  }
  return true;
}

// Calls `seen` with each place where `lower_word` occurs in `text`, in any ASCII letter
// case, until it answers false. One pass: the next lower-case and the next upper-case first
// letter are each looked for once.
template <typename Seen>
void each_word(std::string_view text, std::string_view lower_word, Seen&& seen) {
  char lower = lower_word[0];
  char upper = static_cast<char>(lower - 'a' + 'A');
  std::size_t next_lower = text.find(lower), next_upper = text.find(upper);
  while (true) {
    std::size_t at = std::min(next_lower, next_upper);
    if (at == text.npos) return;
    if (ascii_letter_match(text, at, lower_word) && !seen(at)) return;
    if (at == next_lower)
      next_lower = text.find(lower, at + 1);
    else
      next_upper = text.find(upper, at + 1);
  }
}

// The MIME parser builds one object per part and descends once per multipart level, so
// both are bounded before it runs, in one pass over the lines. Only a header line can
// declare a multipart or its boundary: one that holds a colon or continues a field with
// white space, so the lines of a base64 body are stepped over. Levels: a message may
// declare no more multiparts than four times the nesting bound. Parts: every part starts at
// a delimiter line, "--" and a boundary declared before it, so those lines are counted. A
// boundary in the RFC 2231 form, or more declared boundaries than a mail could use, leaves
// only the safe count of every line that starts with "--".
bool within_mime_bounds(std::string_view raw) {
  std::size_t declared = 0;
  std::unordered_set<std::string_view> boundaries;
  bool every_dash_line = false;
  std::size_t delimiters = 0, dash_lines = 0;
  auto declarations = [&](std::string_view line) {
    each_word(line, "multipart/", [&](std::size_t) { return ++declared <= 4 * kMaxNesting; });
    each_word(line, "boundary", [&](std::size_t at) {
      std::size_t p = at + 8;
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      if (p < line.size() && line[p] == '*') every_dash_line = true;
      if (p >= line.size() || line[p] != '=') return true;
      ++p;
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      bool quoted = p < line.size() && line[p] == '"';
      if (quoted) ++p;
      // A boundary has at most 70 characters; a longer run is no boundary, and looking no
      // further keeps the scan linear whatever the line repeats.
      std::string_view window = line.substr(std::min(p, line.size()), 201);
      std::size_t end = window.find_first_of(quoted ? std::string_view("\"\r") : std::string_view("; \t\r"));
      if (end == window.npos && window.size() <= 200) end = window.size();
      if (end != window.npos && end > 0) boundaries.insert(window.substr(0, end));
      if (boundaries.size() > 8 * kMaxNesting) every_dash_line = true;
      return !every_dash_line;
    });
  };
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t next = raw.find('\n', start);
    std::string_view line = raw.substr(start, (next == raw.npos ? raw.size() : next) - start);
    start = next == raw.npos ? raw.size() : next + 1;
    if (line.starts_with("--")) {
      std::string_view rest = line.substr(2);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
      ++dash_lines;
      if (boundaries.contains(rest) || (rest.ends_with("--") && boundaries.contains(rest.substr(0, rest.size() - 2))))
        ++delimiters;
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t' || line.find(':') != line.npos)) {
      declarations(line);
      if (declared > 4 * kMaxNesting) return false;
    }
    if (too_complex({0, every_dash_line ? dash_lines : delimiters})) return false;
  }
  return true;
}

}  // namespace

bool too_complex(const MimeShape& shape) { return shape.levels > kMaxNesting || shape.parts >= kMaxParts; }

Result<Parsed> parse(std::string_view raw) {
  if (!within_mime_bounds(raw)) return fail(std::string(texts::kTooComplex));
  const MimeTable* mime = TRY(mime_part());
  MimeParse parsed = mime->parse(raw, kMaxNesting, kMaxParts);
  if (parsed.status != MimeParse::Status::parsed || !parsed.message) return fail(std::string(texts::kUnparsable));
  Parsed owned(mime, parsed.message);
  if (too_complex(parsed.shape)) return fail(std::string(texts::kTooComplex));
  return owned;
}

std::vector<Attachment> attachments(const Parsed& parsed) {
  std::vector<Attachment> out;
  for (auto& a : parsed.mime().attachments(parsed.get())) out.push_back({std::move(a.name), a.leaf, &parsed.mime()});
  return out;
}

std::size_t Attachment::size() const { return mime->size(part); }

std::string Attachment::content() const { return mime->content(part); }

std::string body_text(const Parsed& parsed) {
  MimeBody body = parsed.mime().body(parsed.get());
  if (body.kind == MimeBody::Kind::plain) return std::move(body.text);
  if (body.kind == MimeBody::Kind::html) return html_to_text(body.text);
  return {};
}

std::string_view truncate(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++back) --cut;
  return text.substr(0, cut);
}

std::vector<std::string> addresses(const std::vector<Address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list)
    if (!a.address.empty()) out.push_back(a.address);
  return out;
}

std::string describe_parsed(const Parsed& parsed, std::uint32_t uid) {
  MimeEnvelope e = parsed.mime().envelope(parsed.get());
  Json d = Json::object();
  d["uid"] = uid;
  d["from"] = addresses(e.from);
  d["to"] = addresses(e.to);
  d["cc"] = addresses(e.cc);
  d["subject"] = e.subject ? *e.subject : "";
  d["date"] = e.date ? Json(*e.date) : Json(nullptr);
  std::string body = body_text(parsed);
  bool cut = body.size() > kBodyLimit;
  d["body"] = std::string(truncate(body, kBodyLimit));
  d["truncated"] = cut;
  Json list = Json::array();
  std::size_t index = 0;
  for (const auto& a : attachments(parsed)) {
    Json entry = Json::object();
    entry["index"] = ++index;
    entry["name"] = a.name;
    entry["size"] = a.size();
    list.push_back(std::move(entry));
  }
  d["attachments"] = std::move(list);
  return d.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> describe(std::string_view raw, std::uint32_t uid) {
  auto parsed = TRY(parse(raw));
  return describe_parsed(parsed, uid);
}

Result<std::string> read(const Account& account, const Query& query, const std::shared_ptr<const TlsConfig>& tls,
                         Deadline deadline) {
  auto session = tls ? TRY(connect_imap(account, *tls, deadline)) : TRY(imap(account, deadline));
  std::string raw = TRY(load_on(session, query, true, deadline));
  // Seen only once the model will really get the message: a mail that cannot be parsed
  // stays unread.
  std::string described = TRY(describe(raw, query.uid));
  TRY(mark_seen(session, query.uid, deadline));
  return described;
}

}  // namespace tovira_app_server::mail::message

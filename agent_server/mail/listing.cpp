// The mail listing: the server filters by unread and age, the program by a sender or
// subject text over fetched header sections, newest first, in batches of 50 UIDs.
#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "agent_server/mail/message.hpp"
#include "agent_server/mail/texts.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::mail::message {

using Json = tovira::platform::json::Json;
using tovira::platform::fail;
namespace text = tovira::platform::text;

namespace {

constexpr std::size_t kBatch = 50;
constexpr std::size_t kScanWithText = 500;
constexpr std::size_t kHeaderBytes = 16'384;
constexpr std::size_t kSubjectBytes = 1024;
// One message's answer in a listing: its header section and a structure far larger than
// any a person sends.
constexpr std::size_t kListResponseBytes = 4u << 20;
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An INTERNALDATE ("28-Dec-2026 10:00:00 +0000") as RFC 3339 with its own offset.
std::optional<std::string> internal_date(std::string_view d) {
  d = text::trim(d);
  if (d.size() < 26) return std::nullopt;
  std::string day(d.substr(0, 2));
  if (day[0] == ' ') day[0] = '0';
  auto month = std::find(kMonths.begin(), kMonths.end(), d.substr(3, 3));
  if (month == kMonths.end()) return std::nullopt;
  char out[40];
  std::snprintf(out, sizeof out, "%.4s-%02d-%.2sT%.8s%c%.2s:%.2s", d.data() + 7,
                static_cast<int>(month - kMonths.begin()) + 1, day.c_str(), d.data() + 12, d[21], d.data() + 22,
                d.data() + 24);
  return std::string(out);
}

struct Row {
  std::uint32_t uid;
  Json json;
};

// What one FETCH response of a batch gives the listing.
struct Fetched {
  std::optional<std::uint32_t> uid;
  std::optional<std::string> header, date;
  const Value* flags = nullptr;
  const Value* structure = nullptr;
};

Fetched read_fetch(const std::vector<Value>& items) {
  Fetched out;
  if (items.size() < 3 || !text::ascii_iequal(items[1].text, "FETCH") || !items[2].is_list()) return out;
  const auto& list = items[2].items;
  for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
    const auto& key = list[i].text;
    const auto& v = list[i + 1];
    if (text::ascii_iequal(key, "UID")) {
      std::uint32_t u = 0;
      auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), u);
      if (ec == std::errc() && p == v.text.data() + v.text.size()) out.uid = u;
    } else if (text::ascii_iequal(key, "FLAGS")) {
      out.flags = &v;
    } else if (text::ascii_iequal(key, "INTERNALDATE")) {
      out.date = internal_date(v.text);
    } else if (text::ascii_iequal(key, "BODYSTRUCTURE")) {
      out.structure = &v;
    } else if (key.size() >= 11 && text::ascii_iequal(std::string_view(key).substr(0, 11), "BODY[HEADER")) {
      if (v.kind == Value::Kind::string) out.header = v.text;
    }
  }
  return out;
}

// The UIDs of one SEARCH response, read straight from its text: a large mailbox answers
// with one number per message.
void search_uids(std::string_view response, std::vector<std::uint32_t>& out) {
  if (!response.starts_with("* ")) return;
  response.remove_prefix(2);
  if (response.size() < 6 || !text::ascii_iequal(response.substr(0, 6), "SEARCH")) return;
  if (response.size() > 6 && response[6] != ' ') return;
  response.remove_prefix(6);
  while (!response.empty()) {
    while (!response.empty() && response.front() == ' ') response.remove_prefix(1);
    std::size_t end = response.find(' ');
    std::string_view word = response.substr(0, end);
    response.remove_prefix(end == response.npos ? response.size() : end);
    std::uint32_t uid = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), uid);
    if (ec == std::errc() && p == word.data() + word.size() && uid != 0) out.push_back(uid);
  }
}

bool matches(const MimeTable& mime, const MimeSender& header, std::string_view needle) {
  auto found = [&](const std::string& field) { return mime.lower(field).find(needle) != std::string::npos; };
  if (found(header.subject ? *header.subject : "")) return true;
  for (const Address& a : header.from)
    if ((!a.name.empty() && found(a.name)) || (!a.address.empty() && found(a.address))) return true;
  return false;
}

}  // namespace

// Whether the search text surely matches nothing of a header section, told from its raw
// bytes without the MIME parser. The parser's subject and sender entries come from the
// Subject and From fields alone; a field written in the plain form (printable ASCII on one
// line, no encoded words, quotes, escapes, comments, tabs or runs of spaces) decodes to
// pieces of its own text, so a text found in none of those fields is found in no decoded
// piece either. Anything else is left to the parser: false.
bool surely_no_match(std::string_view header, std::string_view needle) {
  for (std::size_t start = 0; start < header.size();) {
    std::size_t next = header.find('\n', start);
    std::string_view line = header.substr(start, (next == header.npos ? header.size() : next) - start);
    start = next == header.npos ? header.size() : next + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line)
      if (c == '\r' || c == '\0') return false;  // line breaks the parser may read otherwise
    auto colon = line.find(':');
    std::string_view name = line.substr(0, colon == line.npos ? 0 : colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    bool wanted = text::ascii_iequal(name, "Subject") || text::ascii_iequal(name, "From");
    if (!wanted) continue;
    // A folded field continues on the next line: not the plain form.
    if (start < header.size() && (header[start] == ' ' || header[start] == '\t')) return false;
    std::string_view value = line.substr(colon + 1);
    std::string lowered;
    lowered.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '(' || c == ')') return false;
      if (c == '=' && i + 1 < value.size() && value[i + 1] == '?') return false;
      if (c == ' ' && i + 1 < value.size() && value[i + 1] == ' ') return false;
      lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (lowered.find(needle) != std::string::npos) return false;
  }
  return true;
}

bool header_matches(std::string_view header, std::string_view needle) {
  auto parsed = parse(header);
  return parsed && matches(parsed->mime(), parsed->mime().sender(parsed->get()), needle);
}

std::string search_criteria(const Query& query, std::int64_t now) {
  std::string criteria = query.unread ? "UNSEEN" : "ALL";
  if (query.days != 0) {
    std::int64_t back = std::int64_t(std::min<std::uint32_t>(query.days, 36'500)) * 86'400;
    std::time_t when = static_cast<std::time_t>(now - back);
    std::tm tm{};
    gmtime_r(&when, &tm);
    char date[16];
    std::snprintf(date, sizeof date, "%02d-%s-%04d", tm.tm_mday, kMonths[tm.tm_mon].data(), tm.tm_year + 1900);
    criteria += " SINCE " + std::string(date);
  }
  return criteria;
}

Result<std::string> list_on(Session& session, const Query& query, Deadline deadline) {
  std::string_view folder = TRY(query.folder_name());
  TRY(select(session, folder, true, deadline));
  std::size_t limit = query.limit == 0 ? 20 : std::min<std::uint64_t>(query.limit, 50);
  // The search text: without white space at its ends, lower-cased; empty means no filter.
  std::string_view trimmed = trim_space(query.query);
  std::string needle;
  if (!trimmed.empty()) needle = TRY(mime_part())->lower(trimmed);
  std::size_t cap = needle.empty() ? limit : kScanWithText;

  auto searched = session.command("UID SEARCH " + search_criteria(query, std::time(nullptr)), {}, {}, deadline);
  if (!searched || searched->status != "OK") return fail(std::string(texts::kSearchFailed));
  std::vector<std::uint32_t> uids;
  for (const auto& response : searched->untagged) search_uids(response, uids);
  std::sort(uids.begin(), uids.end(), std::greater<>());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::size_t total = uids.size();
  std::size_t left = std::min(total, cap);
  std::size_t scanned = 0;
  std::vector<Row> rows;
  while (left != 0) {
    std::size_t n = std::min(left, kBatch);
    std::vector<std::uint32_t> batch(uids.begin() + scanned, uids.begin() + scanned + n);
    left -= n;
    scanned += n;
    std::string set;
    for (auto uid : batch) set += (set.empty() ? "" : ",") + std::to_string(uid);
    // A message whose answer is past the listing's bounds (an enormous or too deeply nested
    // structure) is listed and marked, never allowed to fail the whole page.
    CommandLimits bounded;
    bounded.response = kListResponseBytes;
    bounded.drop_oversized = true;
    auto in_batch = [&](const Fetched& f) {
      return f.uid && std::find(batch.begin(), batch.end(), *f.uid) != batch.end();
    };
    auto add_row = [&](const Fetched& f, const MimeSender* header, std::string_view mark) {
      bool seen = false;
      if (f.flags)
        for (const auto& flag : f.flags->items) seen |= flag.text == "\\Seen";
      const std::string* subject = header && header->subject ? &*header->subject : nullptr;
      Json row = Json::object();
      row["uid"] = *f.uid;
      row["from"] = header ? addresses(header->from) : std::vector<std::string>();
      row["subject"] = std::string(truncate(subject ? *subject : "", kSubjectBytes));
      row["date"] = f.date ? Json(*f.date) : Json(nullptr);
      row["unread"] = !seen;
      row["hasAttachments"] = f.structure ? has_attachments(*f.structure) : false;
      if (!mark.empty()) row["error"] = mark;
      rows.push_back({*f.uid, std::move(row)});
    };
    // Each answer is made into its row as it arrives, while the server sends the next.
    // Rows of a command that fails are dropped with the whole call.
    bool misframed = false;
    auto row_of = [&](std::string& response) {
      std::string_view text = std::string_view(response).substr(std::min<std::size_t>(2, response.size()));
      auto items = parse_items(text);
      // A FETCH response that does not parse was framed wrong; the rest of the answer with it.
      if (!items && is_fetch_response(text)) misframed = true;
      if (!items) return;
      Fetched f = read_fetch(*items);
      if (!in_batch(f) || !f.header) return;
      // Most of the 500 a search scans match nothing; those need no parse at all.
      if (!needle.empty() && surely_no_match(*f.header, needle)) return;
      auto parsed = parse(*f.header);
      if (!parsed) return;
      MimeSender header = parsed->mime().sender(parsed->get());
      if (!needle.empty() && !matches(parsed->mime(), header, needle)) return;
      // Marked by the bounds a reading applies, counted from the structure's text: a list
      // the parser above stepped over for its size is no reason by itself.
      auto shape = fetch_body_shape(text);
      add_row(f, &header, shape && too_complex(*shape) ? texts::kTooComplex : std::string_view());
    };
    auto fetched = session.command(
        "UID FETCH " + set, {},
        "(UID FLAGS INTERNALDATE BODYSTRUCTURE BODY.PEEK[HEADER]<0." + std::to_string(kHeaderBytes) + ">)", deadline,
        bounded, row_of);
    if (!fetched || fetched->status != "OK" || misframed) return fail(std::string(texts::kListFailed));
    // A dropped answer keeps only its first bytes: the UID and flags, but no header, so
    // there is nothing a search text could match. What arrived of its structure may already
    // be past a reading's bounds; otherwise only the listing could not hold it.
    if (needle.empty())
      for (const auto& prefix : fetched->cut) {
        std::string_view text = std::string_view(prefix).substr(std::min<std::size_t>(2, prefix.size()));
        auto items = parse_item_prefix(text);
        Fetched f = read_fetch(items);
        f.structure = nullptr;
        auto shape = fetch_body_shape(text, true);
        if (in_batch(f))
          add_row(f, nullptr, shape && too_complex(*shape) ? texts::kTooComplex : texts::kTooLargeToList);
      }
    if (rows.size() >= limit) break;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.uid > b.uid; });
  bool more = rows.size() > limit || total > scanned;
  if (rows.size() > limit) rows.resize(limit);
  Json out = Json::object();
  out["folder"] = folder;
  Json messages = Json::array();
  for (auto& r : rows) messages.push_back(std::move(r.json));
  out["messages"] = std::move(messages);
  out["hasMore"] = more;
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tovira_app_server::mail::message

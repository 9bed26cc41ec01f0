#include "agent_server/mail/imap.hpp"

#include <array>
#include <mutex>

#include "agent_server/mail/texts.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::mail {

namespace text = tovira::platform::text;
using tovira::platform::fail;

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
// Folders a listing keeps for the user; Sent is still looked for in every entry.
constexpr std::size_t kMaxFolders = 80;

// Addresses and SMTP servers of providers that file a copy of every sent message themselves.
constexpr std::array<std::string_view, 5> kSelfFilingDomains{"gmail.com", "googlemail.com", "outlook.com",
                                                             "hotmail.com", "live.com"};
constexpr std::array<std::string_view, 3> kSelfFilingSmtpSuffixes{".gmail.com", ".office365.com", ".outlook.com"};
constexpr std::array<std::string_view, 5> kSentNames{"sent", "sent mail", "sent items", "sent messages", "已发送"};

// The byte count of a literal announced at the end of a line, if any.
std::optional<std::size_t> literal_size(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  auto open = line.rfind('{');
  if (open == line.npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != digits.npos)
    return std::nullopt;
  return std::stoull(std::string(digits));
}

std::string_view tagged_status(std::string_view rest) {
  auto space = rest.find(' ');
  return rest.substr(0, space);
}

bool params_have(const Value& params, std::string_view name) {
  if (!params.is_list()) return false;
  for (std::size_t i = 0; i < params.items.size(); i += 2)
    if (text::ascii_iequal(params.items[i].text, name)) return true;
  return false;
}

bool common_fields_mark(const Value* content_params, const Value* disposition) {
  if (disposition && disposition->is_list() && !disposition->items.empty()) {
    if (text::ascii_iequal(disposition->items[0].text, "attachment")) return true;
    if (disposition->items.size() > 1 && params_have(disposition->items[1], "filename")) return true;
  }
  return content_params && params_have(*content_params, "name");
}

std::mutex trace_mutex;
TraceSink& trace_sink() {
  static TraceSink sink;
  return sink;
}

// The verb is the leading word, two for the UID forms; the rest of the command is its shape.
void trace(std::string_view command, const std::vector<ImapString>& args, std::string_view tail) {
  std::lock_guard lock(trace_mutex);
  TraceSink& sink = trace_sink();
  if (!sink) return;
  std::size_t end = command.find(' ');
  if (command.substr(0, end) == "UID" && end != command.npos) end = command.find(' ', end + 1);
  CommandTrace entry{std::string(command.substr(0, end)), {}};
  if (text::ascii_iequal(entry.verb, "LOGIN")) {
    entry.shape = "<withheld>";
  } else {
    if (end != command.npos) entry.shape = std::string(command.substr(end + 1));
    for (const auto& arg : args) {
      if (!entry.shape.empty()) entry.shape += ' ';
      entry.shape += arg.literal ? "{" + std::to_string(arg.text.size()) + "}" : arg.text;
    }
    if (!tail.empty()) entry.shape += (entry.shape.empty() ? "" : " ") + std::string(tail);
  }
  sink(entry);
}

}  // namespace

void set_command_trace(TraceSink sink) {
  std::lock_guard lock(trace_mutex);
  trace_sink() = std::move(sink);
}

StreamResult<Session::Response> Session::read_bounded(Deadline deadline, std::size_t keep, std::size_t& budget) {
  Response response;
  while (true) {
    std::size_t room = keep - std::min(keep, response.text.size());
    std::string tail;
    std::size_t before = response.text.size();
    auto length = stream_.read_line_bounded(response.text, tail, response.cut ? 0 : room, budget, deadline);
    if (!length) return std::unexpected(length.error());
    budget -= std::min(budget, *length + 2);
    if (response.text.size() - before < *length) response.cut = true;
    // The literal's size stands at the very end of the line, which `tail` always holds.
    auto n = literal_size(response.cut ? tail : std::string_view(response.text));
    if (!n) return response;
    if (*n > budget) return std::unexpected(StreamFault::too_long);
    budget -= *n;
    if (!response.cut && response.text.size() + 2 + *n <= keep) {
      response.text += "\r\n";
      if (auto read = stream_.read_into(response.text, *n, deadline); !read) return std::unexpected(read.error());
      continue;
    }
    response.cut = true;
    if (auto skipped = stream_.skip(*n, deadline); !skipped) return std::unexpected(skipped.error());
  }
}

StreamResult<std::string> Session::read_response(Deadline deadline, std::size_t max) {
  std::size_t budget = max + kResponseOverhead;
  auto response = read_bounded(deadline, max, budget);
  if (!response) return std::unexpected(response.error());
  if (response->cut) return std::unexpected(StreamFault::too_long);
  return std::move(response->text);
}

StreamResult<TaggedResult> Session::command(std::string_view verb, const std::vector<ImapString>& args,
                                            std::string_view tail, Deadline deadline, const CommandLimits& limits) {
  return command(verb, args, tail, deadline, limits, {});
}

StreamResult<TaggedResult> Session::command(std::string_view verb, const std::vector<ImapString>& args,
                                            std::string_view tail, Deadline deadline, const CommandLimits& limits,
                                            const EachResponse& each) {
  if (broken_) return std::unexpected(*broken_);
  trace(verb, args, tail);
  std::string tag = "t" + std::to_string(next_tag_++);
  std::string out = tag + " " + std::string(verb);
  TaggedResult result;
  std::size_t budget = limits.command;
  auto read_tagged = [&](bool until_continuation) -> StreamResult<bool> {
    while (true) {
      auto response = read_bounded(deadline, limits.response, budget);
      if (!response) return std::unexpected(response.error());
      if (response->cut) {
        if (!limits.drop_oversized) return std::unexpected(StreamFault::too_long);
        if (response->text.size() > kCutPrefixBytes) response->text.resize(kCutPrefixBytes);
        budget -= std::min(budget, kResponseOverhead);
        result.cut.push_back(std::move(response->text));
        continue;
      }
      std::string& text = response->text;
      if (until_continuation && text.starts_with("+")) return true;
      if (text.starts_with(tag + " ")) {
        std::string_view rest = std::string_view(text).substr(tag.size() + 1);
        result.status = std::string(tagged_status(rest));
        for (auto& c : result.status) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        result.text = std::string(rest.substr(std::min(rest.size(), result.status.size() + 1)));
        return false;
      }
      if (!text.starts_with("* ")) continue;
      // What is kept costs more than its bytes, so a flood of small responses runs out too.
      if (budget < kResponseOverhead) return std::unexpected(StreamFault::too_long);
      budget -= kResponseOverhead;
      if (each)
        each(text);
      else
        result.untagged.push_back(std::move(text));
    }
  };
  auto run = [&]() -> StreamResult<TaggedResult> {
    for (const auto& arg : args) {
      out += ' ';
      if (!arg.literal) {
        out += arg.text;
        continue;
      }
      out += "{" + std::to_string(arg.text.size()) + "}\r\n";
      if (auto w = stream_.write(out, deadline); !w) return std::unexpected(w.error());
      out.clear();
      auto cont = read_tagged(true);
      if (!cont) return std::unexpected(cont.error());
      if (!*cont) return std::move(result);  // the server answered before taking the literal
      out = arg.text;
    }
    if (!tail.empty()) out += " " + std::string(tail);
    out += "\r\n";
    if (auto w = stream_.write(out, deadline); !w) return std::unexpected(w.error());
    auto done = read_tagged(false);
    if (!done) return std::unexpected(done.error());
    return std::move(result);
  };
  auto answered = run();
  // Whatever the server sends next belongs to an answer we stopped reading.
  if (!answered) broken_ = answered.error();
  return answered;
}

Result<Session> connect_imap(const Account& account, const TlsConfig& tls, Deadline deadline) {
  if (!settings::is_server_name(account.imap_host)) return fail(std::string(texts::kImapInvalidHost));
  auto connected = Stream::connect(account.imap_host, account.imap_port, deadline);
  if (!connected) return fail(std::string(texts::kImapUnreachable));
  Session session(std::move(*connected));
  bool implicit_tls = account.imap_port == 993;

  auto greeting = [&]() -> Result<void> {
    auto line = session.read_response(deadline, kMaxLine);
    if (!line) {
      return fail(std::string(line.error() == StreamFault::closed ? texts::kImapClosed : texts::kImapHandshake));
    }
    if (!line->starts_with("* ")) return fail(std::string(texts::kImapHandshake));
    return {};
  };

  if (!implicit_tls) {
    TRY(greeting());
    auto started = session.command("STARTTLS", {}, {}, deadline);
    if (!started || started->status != "OK") return fail(std::string(texts::kImapNoStartTls));
  }
  if (!session.stream().start_tls(tls, account.imap_host, deadline)) return fail(std::string(texts::kImapTlsFailed));
  if (implicit_tls) TRY(greeting());

  // Only reached over TLS: LOGIN never travels in clear.
  auto user = imap_string(account.username);
  auto password = imap_string(account.password);
  if (!user || !password) return fail(std::string(texts::kImapLoginRefused));
  auto login = session.command("LOGIN", {*user, *password}, {}, deadline);
  if (!login || login->status != "OK") return fail(std::string(texts::kImapLoginRefused));

  auto caps = session.command("CAPABILITY", {}, {}, deadline);
  if (!caps || caps->status != "OK") return session;
  for (const auto& response : caps->untagged) {
    auto items = parse_items(std::string_view(response).substr(2));
    if (!items || items->empty() || !text::ascii_iequal((*items)[0].text, "CAPABILITY")) continue;
    for (std::size_t i = 1; i < items->size(); ++i) session.capabilities.push_back((*items)[i].text);
  }
  for (const auto& cap : session.capabilities) {
    if (cap == "ID") {
      // The identification is a courtesy; its answer changes nothing.
      tovira::platform::discard(session.command("ID", {}, R"(("name" "Tovira" "vendor" "Tovira"))", deadline));
      break;
    }
  }
  return session;
}

Result<Session> imap(const Account& account, Deadline deadline) {
  auto tls = TlsConfig::process();
  if (!tls) return fail(std::string(texts::kImapTlsFailed));
  return connect_imap(account, **tls, deadline);
}

namespace {

// Every selectable folder of the account, in server order.
Result<std::vector<FolderEntry>> list_all(Session& session, Deadline deadline) {
  auto listed = session.command("LIST", {ImapString{false, "\"\""}}, "*", deadline);
  if (!listed || listed->status != "OK") return fail(std::string(texts::kFolderListFailed));
  std::vector<FolderEntry> out;
  for (const auto& response : listed->untagged) {
    auto items = parse_items(std::string_view(response).substr(2));
    if (!items) return fail(std::string(texts::kFolderListFailed));
    if (items->size() < 4 || !text::ascii_iequal((*items)[0].text, "LIST")) continue;
    const Value& flags = (*items)[1];
    bool noselect = false, sent = false;
    for (const auto& f : flags.items) {
      noselect |= text::ascii_iequal(f.text, "\\Noselect") || text::ascii_iequal(f.text, "\\NonExistent");
      sent |= text::ascii_iequal(f.text, "\\Sent");
    }
    if (noselect) continue;
    out.push_back({(*items)[3].text, sent});
  }
  return out;
}

}  // namespace

Result<std::vector<FolderEntry>> folders(Session& session, Deadline deadline) {
  auto all = TRY(list_all(session, deadline));
  if (all.size() > kMaxFolders) all.resize(kMaxFolders);
  return all;
}

Result<void> select(Session& session, std::string_view folder, bool read_only, Deadline deadline) {
  auto name = imap_string(folder_on_wire(folder));
  if (name) {
    auto opened = session.command(read_only ? "EXAMINE" : "SELECT", {*name}, {}, deadline);
    if (opened && opened->status == "OK") return {};
  }
  std::string names;
  if (auto listed = folders(session, deadline)) {
    for (const auto& entry : *listed) {
      if (!names.empty()) names += texts::kFolderListSeparator;
      names += entry.name;
    }
  }
  if (names.empty()) return fail(std::string(texts::kFolderOpenUnlisted));
  return fail(text::fill(texts::kFolderOpenFailed, names));
}

Result<std::optional<std::string>> save_sent(const Account& account, const TlsConfig& tls, std::string_view message,
                                             Deadline deadline) {
  std::string domain = text::ascii_lower(account.domain());
  for (auto d : kSelfFilingDomains)
    if (domain == d) return std::optional<std::string>();
  for (auto suffix : kSelfFilingSmtpSuffixes)
    if (account.smtp_host.ends_with(suffix)) return std::optional<std::string>();

  auto session = TRY(connect_imap(account, tls, deadline));
  auto all = TRY(list_all(session, deadline));
  const FolderEntry* chosen = nullptr;
  for (const auto& entry : all)
    if (entry.sent && !chosen) chosen = &entry;
  for (const auto& entry : all) {
    if (chosen) break;
    // By its own name or by the text it stands for (a Chinese "已发送" is listed encoded).
    std::string lower = text::ascii_lower(entry.name);
    std::string readable = text::ascii_lower(decode_folder_name(entry.name));
    for (auto n : kSentNames)
      if (lower == n || readable == n) chosen = &entry;
  }
  if (!chosen) return fail(std::string(texts::kNoSentFolder));
  auto name = imap_string(chosen->name);
  if (!name) return fail(std::string(texts::kSaveSentFailed));
  auto appended = session.command(
      "APPEND", {*name, ImapString{false, "(\\Seen)"}, ImapString{true, std::string(message)}}, {}, deadline);
  if (!appended || appended->status != "OK") return fail(std::string(texts::kSaveSentFailed));
  return std::optional<std::string>(chosen->name);
}

bool has_attachments(const Value& node) {
  if (!node.is_list() || node.items.empty()) return false;
  const auto& items = node.items;
  if (items[0].is_list()) {
    std::size_t i = 0;
    while (i < items.size() && items[i].is_list()) {
      if (has_attachments(items[i])) return true;
      ++i;
    }
    // Then the subtype, and the extension data: parameters, disposition.
    const Value* params = i + 1 < items.size() ? &items[i + 1] : nullptr;
    const Value* disposition = i + 2 < items.size() ? &items[i + 2] : nullptr;
    return common_fields_mark(params, disposition);
  }
  if (items.size() < 7) return false;
  const Value* params = &items[2];
  std::size_t extension = 7;
  if (text::ascii_iequal(items[0].text, "text")) extension = 8;
  if (text::ascii_iequal(items[0].text, "message") && text::ascii_iequal(items[1].text, "rfc822")) extension = 10;
  const Value* disposition = extension + 1 < items.size() ? &items[extension + 1] : nullptr;
  return common_fields_mark(params, disposition);
}

}  // namespace tovira_app_server::mail

/*
 * Turns a model's tool call into a question for the page and the page's answer into text for the
 * model. ask_user drives the path: Question::parse reads and cleans the arguments, the registry
 * sends the question and waits, and Question::describe words the answer against the options that
 * were offered. Reading is strict about types, while cleaning is lenient and shortens or drops
 * what does not fit. Both questions and answers are accepted as objects or as positional arrays.
 * The question must stay alive across the wait, because the answer is checked against it.
 */
#include "agent_server/question/question.hpp"

#include <set>

#include "agent_server/host_request/requests_impl.hpp"
#include "agent_server/question/texts.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

using tovira::platform::Result;

namespace tovira_app_server::host_request {
// Generates the members of the registry for Answer in this unit, where requests_impl.hpp is
// included; question.hpp includes only requests.hpp. It has to stand in the template's own
// namespace or an enclosing one.
template class Requests<question::Answer>;
}

namespace tovira_app_server::question {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

namespace {

// Accepts {"label": "Yes", "description": "Go on"} or ["Yes", "Go on"]. A bare string is refused,
// and a description of the wrong type fails the option instead of being ignored.
std::optional<OptionItem> read_option(const Json& v) {
  OptionItem o;
  if (v.is_object()) {
    const Json* label = json::get(v, "label");
    if (!label || !label->is_string()) return std::nullopt;
    o.label = label->get<std::string>();
    if (const Json* d = json::get(v, "description")) {
      if (!d->is_string()) return std::nullopt;
      o.description = d->get<std::string>();
    }
    return o;
  }
  if (v.is_array()) {
    // The array form is bounded, so a third element is an error, whereas extra keys in the object
    // form go unnoticed.
    if (v.empty() || v.size() > 2 || !v[0].is_string()) return std::nullopt;
    o.label = v[0].get<std::string>();
    if (v.size() > 1) {
      if (!v[1].is_string()) return std::nullopt;
      o.description = v[1].get<std::string>();
    }
    return o;
  }
  return std::nullopt;
}

// Both forms are first reduced to three pointers, where null means the field was not given, and
// then share one set of type checks. One unreadable option fails the whole question.
std::optional<Question> read_question(const Json& v) {
  const Json* q = nullptr;
  const Json* options = nullptr;
  const Json* multi = nullptr;
  if (v.is_object()) {
    q = json::get(v, "question");
    options = json::get(v, "options");
    multi = json::get(v, "multiSelect");
  } else if (v.is_array()) {
    if (v.empty() || v.size() > 3) return std::nullopt;
    q = &v[0];
    if (v.size() > 1) options = &v[1];
    if (v.size() > 2) multi = &v[2];
  } else {
    return std::nullopt;
  }
  if (!q || !q->is_string()) return std::nullopt;
  Question out;
  out.question = q->get<std::string>();
  if (options) {
    if (!options->is_array()) return std::nullopt;
    for (const auto& o : *options) {
      auto item = read_option(o);
      if (!item) return std::nullopt;
      out.options.push_back(std::move(*item));
    }
  }
  if (multi) {
    if (!multi->is_boolean()) return std::nullopt;
    out.multi_select = multi->get<bool>();
  }
  return out;
}

}  // namespace

// The limit counts characters, not bytes, so multi-byte text is not cut inside a character. The
// ellipsis comes on top: "abcdef" with n = 3 gives "abc…", four characters.
std::string shorten(std::string_view s, std::size_t n) {
  if (text::char_count(s) <= n) return std::string(s);
  std::string out(text::take_chars(s, n));
  out += "\u2026";
  return out;
}

Json OptionItem::to_json() const {
  Json o = Json::object();
  o["label"] = label;
  if (!description.empty()) o["description"] = description;
  return o;
}

Result<Question> Question::parse(std::string_view arguments) {
  auto parsed = json::parse_strict(arguments);
  if (!parsed) return std::unexpected(std::string(texts::kInvalidArguments));
  auto q = read_question(*parsed);
  if (!q) return std::unexpected(std::string(texts::kInvalidArguments));
  // Trimming comes before shortening, so outer whitespace does not use up the 500 characters. A
  // question of blanks only passes read_question and is caught by the next check.
  q->question = shorten(text::trim(q->question), 500);
  if (q->question.empty()) return std::unexpected(std::string(texts::kEmptyQuestion));
  std::vector<OptionItem> kept;
  std::set<std::string> seen;
  for (auto& o : q->options) {
    // Labels are cleaned before they are compared, so " Yes" and "Yes" count as one option and the
    // first keeps its description. Labels must be unique because the answer names options by label
    // alone.
    OptionItem item{shorten(text::trim(o.label), 200), shorten(text::trim(o.description), 500)};
    if (item.label.empty() || seen.contains(item.label)) continue;
    seen.insert(item.label);
    kept.push_back(std::move(item));
  }
  // The cap comes after blanks and duplicates are gone, so they take no places: eight options with
  // two duplicates still give six. Surplus options are cut, not reported as an error.
  if (kept.size() > 6) kept.resize(6);
  // With one option or none there is nothing to combine, so a request for multiple choice is
  // dropped.
  if (kept.size() < 2) q->multi_select = false;
  q->options = std::move(kept);
  return *q;
}

// Words the answer in up to two parts, the chosen labels and the written text. A skip overrides
// both, even if the answer also carries selections.
common::Shown Question::describe(const Answer& answer) const {
  if (answer.skip) return common::Shown(texts::kSkipped);
  std::vector<std::string> labels;
  for (const auto& s : answer.selected) {
    bool is_option = false;
    for (const auto& o : options) is_option = is_option || o.label == s;
    // Only labels this question offered are passed on; anything else in the selection is dropped
    // without an error.
    if (!is_option) continue;
    if (std::find(labels.begin(), labels.end(), s) != labels.end()) continue;
    labels.push_back(s);
    // For a single choice the first valid label wins: with options Yes and No, the selection
    // ["Maybe", "No", "Yes"] gives only "No".
    if (!multi_select) break;
  }
  std::vector<common::Shown> parts;
  if (!labels.empty()) {
    // The joined form is created for a given number of items, so exactly one with() call per label
    // has to follow.
    common::Shown chosen = common::Shown::joined(texts::kLabelSeparator, labels.size());
    for (const auto& label : labels) chosen.with(label);
    parts.push_back(common::Shown(texts::kChose).with(chosen));
  }
  std::string written = shorten(text::trim(answer.text), 4000);
  if (!written.empty()) parts.push_back(common::Shown(texts::kWrote).with(written));
  // An answer with blank text and no valid label is still a successful answer, worded as none
  // given.
  if (parts.empty()) return common::Shown(texts::kNoAnswer);
  if (parts.size() == 1) return parts[0];
  common::Shown lines = common::Shown::joined("\n", parts.size());
  for (const auto& part : parts) lines.with(part);
  return lines;
}

// Missing fields keep their defaults, so {} and [] both read as an empty answer, but a field of
// the wrong type makes the whole answer unreadable. Labels are not checked here, since the
// question is not known; describe does that.
std::optional<Answer> Answer::read(const Json& v) {
  const Json* selected = nullptr;
  const Json* txt = nullptr;
  const Json* skip = nullptr;
  if (v.is_object()) {
    selected = json::get(v, "selected");
    txt = json::get(v, "text");
    skip = json::get(v, "skip");
  } else if (v.is_array()) {
    if (v.size() > 3) return std::nullopt;
    if (v.size() > 0) selected = &v[0];
    if (v.size() > 1) txt = &v[1];
    if (v.size() > 2) skip = &v[2];
  } else {
    return std::nullopt;
  }
  Answer a;
  if (selected) {
    if (!selected->is_array()) return std::nullopt;
    for (const auto& s : *selected) {
      if (!s.is_string()) return std::nullopt;
      a.selected.push_back(s.get<std::string>());
    }
  }
  if (txt) {
    if (!txt->is_string()) return std::nullopt;
    a.text = txt->get<std::string>();
  }
  if (skip) {
    if (!skip->is_boolean()) return std::nullopt;
    a.skip = skip->get<bool>();
  }
  return a;
}

// Builds the JSON schema for the tool. It describes only the object form; the array forms that the
// readers accept are not advertised. The length limits for texts are not stated either, and parse
// applies them by shortening.
Json definition() {
  Json label = Json::object({{"type", "string"}});
  Json item = Json::object();
  item["type"] = "object";
  item["required"] = Json::array({"label"});
  item["additionalProperties"] = false;
  item["properties"] = Json::object();
  item["properties"]["label"] = label;
  item["properties"]["description"] = label;
  Json props = Json::object();
  props["question"] = Json::object({{"type", "string"}, {"description", "The question to answer"}});
  Json options = Json::object();
  options["type"] = "array";
  // Matches the cap in Question::parse; the two have to change together.
  options["maxItems"] = 6;
  options["items"] = std::move(item);
  props["options"] = std::move(options);
  props["multiSelect"] = Json::object({{"type", "boolean"}});
  Json params = Json::object();
  params["type"] = "object";
  params["required"] = Json::array({"question"});
  params["additionalProperties"] = false;
  params["properties"] = std::move(props);
  Json def = Json::object();
  def["name"] = "ask_user";
  def["description"] = texts::kDescription;
  def["parameters"] = std::move(params);
  return def;
}

// Ids are taken by value, but arguments is a view and registry a bare pointer, which the coroutine
// frame does not keep alive. The text must last until it is parsed, and the registry until the
// wait ends.
async::Task<Outcome> ask_user(const Registry* registry, approval::Policy policy, bool stopped, std::string session_id,
                              std::string turn_id, std::string_view arguments, async::CancellationToken cancel,
                              host_request::Events events, std::chrono::seconds deadline) {
  // Tested before the stop flags, so a stopped turn without a registry, or under the Never policy,
  // ends in a failure and not in an interruption.
  if (!registry || policy == approval::Policy::Never) co_return Failure{texts::kNoCard};
  // Comes before parsing, so a stopped turn is reported as interrupted even when its arguments are
  // malformed.
  if (stopped || cancel.is_cancelled()) co_return Interrupted{};
  auto q = Question::parse(arguments);
  if (!q) co_return Failure{q.error().message};
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["turnId"] = turn_id;
  params["question"] = q->question;
  Json options = Json::array();
  // The page receives the cleaned labels, the same strings describe later compares with, so a
  // label sent back unchanged is recognised.
  for (const auto& o : q->options) options.push_back(o.to_json());
  params["options"] = std::move(options);
  params["multiSelect"] = q->multi_select;
  params["at"] = tovira::platform::time::system_clock().now_ms();
  auto answer = co_await registry->ask("question", "userInput/request", std::move(params), deadline, std::move(cancel),
                                       std::move(events));
  if (answer) {
    common::Shown said = q->describe(*answer);
    co_return Success{said.text(), said};
  }
  switch (answer.error()) {
    case host_request::WaitError::Cancelled: co_return Interrupted{};
    case host_request::WaitError::TimedOut: co_return Failure{texts::kTimedOut};
    // Leaves the switch for the shared failure after it, which tells the model that the client
    // cannot answer.
    case host_request::WaitError::Closed: break;
  }
  co_return Failure{texts::kClientCannotAnswer};
}

}  // namespace tovira_app_server::question

// The browser tools as the agent server sees them: one parsed `browser_*` tool call
// (`Action`), what to do with one numbered page control (`ElementAction`), the workflow
// records (`workflow::Step`, `workflow::Condition`), the host interface the desktop
// implements, the web-address rule, the argument parser, the descriptions shown for
// approval and the tool catalog. The server never drives a page itself: every action
// reaches the desktop through the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::browser {

using Json = tovira::platform::json::Json;
using Url = tovira::platform::url::Url;

// The largest element number: 2^53 - 1, the largest integer a double holds exactly.
inline constexpr uint64_t kMaxElement = 9007199254740991ULL;

// ---- What to do with one numbered control --------------------------------------------------

namespace element {
struct Click {
  bool operator==(const Click&) const = default;
};
struct Type {
  std::string text;  // replaces the control's content; may be empty
  bool submit = false;
  bool operator==(const Type&) const = default;
};
struct Select {
  std::string value;  // the option's exact value or visible label, untrimmed
  bool operator==(const Select&) const = default;
};
struct ScrollTo {
  bool operator==(const ScrollTo&) const = default;
};
}  // namespace element

struct ElementAction {
  std::variant<element::Click, element::Type, element::Select, element::ScrollTo> kind;
  // What the action changes in the page, for the control numbered `index`.
  std::string change(uint64_t index) const;
  bool operator==(const ElementAction&) const = default;
};

// ---- Workflow records --------------------------------------------------------------------

namespace workflow {

namespace condition {
struct Visible {
  std::string selector;
  bool operator==(const Visible&) const = default;
};
struct Enabled {
  std::string selector;
  bool operator==(const Enabled&) const = default;
};
struct TextContains {
  std::string text;
  std::optional<std::string> selector;
  bool operator==(const TextContains&) const = default;
};
struct UrlContains {
  std::string text;
  bool operator==(const UrlContains&) const = default;
};
}  // namespace condition

// A state to wait for or verify, with how long the host may wait for it (100 ms to 8 s).
struct Condition {
  std::variant<condition::Visible, condition::Enabled, condition::TextContains, condition::UrlContains> kind;
  std::chrono::milliseconds timeout{1000};
  bool operator==(const Condition&) const = default;
};

// One step of a batch: click, type (never submitting) or select.
struct Step {
  uint64_t index = 0;
  ElementAction action;
  bool operator==(const Step&) const = default;
};

}  // namespace workflow

// ---- One browser action --------------------------------------------------------------------

namespace action {
struct Navigate {
  Url url;  // passed web_address; kept in its parsed form
  bool operator==(const Navigate&) const = default;
};
struct Snapshot {
  bool operator==(const Snapshot&) const = default;
};
struct Screenshot {
  bool operator==(const Screenshot&) const = default;
};
struct Tabs {
  bool operator==(const Tabs&) const = default;
};
struct UseTab {
  uint64_t tab_id = 0;
  bool operator==(const UseTab&) const = default;
};
struct Extract {
  bool operator==(const Extract&) const = default;
};
struct Back {
  bool operator==(const Back&) const = default;
};
struct Scroll {
  int32_t dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct Download {
  uint64_t index = 0;
  bool operator==(const Download&) const = default;
};
struct Key {
  std::string key;  // canonical key name
  bool operator==(const Key&) const = default;
};
struct Check {
  workflow::Condition condition;
  bool operator==(const Check&) const = default;
};
struct Batch {
  std::vector<workflow::Step> steps;
  std::optional<workflow::Condition> expect;
  bool operator==(const Batch&) const = default;
};
struct Element {
  uint64_t index = 0;
  ElementAction action;
  bool operator==(const Element&) const = default;
};
}  // namespace action

struct Action {
  std::variant<action::Navigate, action::Snapshot, action::Screenshot, action::Tabs, action::UseTab, action::Extract,
               action::Back, action::Scroll, action::Download, action::Key, action::Check, action::Batch,
               action::Element>
      kind;
  // What the action will change in the page (the approval detail); nothing for reads.
  std::optional<std::string> change() const;
  bool operator==(const Action&) const = default;
};

// ---- The host ------------------------------------------------------------------------------

// Installed once in the runtime. A caller may drop an `action` or `capture` task at any
// suspension point (a turn interrupted); implementations tolerate that in every wait.
class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  // The browser tools are offered and served at all.
  virtual bool enabled() const = 0;
  // The user's own browser, through the companion extension, serves the actions.
  virtual bool extension_selected() const = 0;
  // The text for the model, or an error text.
  virtual tovira::platform::async::Task<tovira::platform::Result<std::string>> action(std::string session,
                                                                                      Action action) const = 0;
  virtual bool supports_capture() const = 0;
  // The bytes of one PNG image of the session's page, or a failure text.
  virtual tovira::platform::async::Task<tovira::platform::Result<std::string>> capture(std::string session) const = 0;
  virtual void close(std::string session) const = 0;
};

// ---- The web-address rule ----------------------------------------------------------------------

// The host name under which the application's own pages would be reached over HTTP; the
// shell itself serves them on its own scheme, which the scheme rule already refuses.
inline constexpr std::string_view kOwnPageHost = "tovira.localhost";

// An http(s) URL with a host that is not the application's own page host, and without
// user name or password.
bool web_address(const Url& url);

// ---- Arguments and catalog -----------------------------------------------------------------

// The names of the browser tools and of the workflow tools.
bool is_browser_tool(std::string_view name);
// Not a browser tool: nullopt. Otherwise the action or its failure text for the model.
std::optional<tovira::platform::Result<Action>> parse(std::string_view name, std::string_view arguments);

// One tool definition {name, description, parameters}.
Json definition(std::string_view name, std::string_view description, Json properties,
                const std::vector<std::string>& required);
// The catalog for one turn: `control` = the approval policy is not "never", `capture` =
// the host captures, `tabs` = the extension is selected.
std::vector<Json> definitions(bool control, bool capture, bool tabs);

namespace workflow {
std::vector<Json> definitions(bool control);
std::optional<tovira::platform::Result<Action>> parse(std::string_view name, std::string_view arguments);
// Trimmed; blank is absent; above `limit` characters is an error text.
tovira::platform::Result<std::optional<std::string>> bounded(std::optional<std::string> text, std::size_t limit);
}  // namespace workflow

}  // namespace tovira_app_server::browser

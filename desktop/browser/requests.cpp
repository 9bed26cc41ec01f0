/*
 * Turns typed element actions and workflow conditions into the JSON requests the page-control
 * script takes, and turns page results back into text for the model. A request from either builder
 * goes to request_script, which makes it a call expression ready to run in a page. The page's
 * answer goes through format_snapshot, and verification_result puts the outcome of a condition in
 * front of such a text. No state is kept between calls, so each function depends on its arguments
 * and the fixed texts alone.
 */
#include "desktop/browser/requests.hpp"

#include "desktop/browser/page_control.hpp"
#include "desktop/browser/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::browser {

namespace ab = tovira_app_server::browser;
namespace json = tovira::platform::json;
using tovira::platform::Result;
using tovira::platform::text::fill;

namespace {

// Merges several lambdas into one visitor. There is no catch-all handler in the visits below, so a
// new variant alternative stops the build until it gets a request of its own.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// A lookup that finds no string gives an empty one, so a control without a label still gets its
// line in the snapshot.
std::string text_or_empty(const Json& value, std::string_view key) {
  auto found = json::get_str(value, key);
  return found ? std::string(*found) : std::string();
}

}  // namespace

Json element_request(uint64_t index, const ab::ElementAction& action, bool keep_snapshot) {
  Json request = Json::object();
  std::visit(Overload{
                 [&](const ab::element::Click&) {
                   request["kind"] = "click";
                   request["index"] = index;
                 },
                 [&](const ab::element::Type& type) {
                   request["kind"] = "type";
                   request["index"] = index;
                   request["text"] = type.text;
                   request["submit"] = type.submit;
                 },
                 [&](const ab::element::Select& select) {
                   request["kind"] = "select";
                   request["index"] = index;
                   request["value"] = select.value;
                 },
                 [&](const ab::element::ScrollTo&) {
                   request["kind"] = "scroll";
                   request["index"] = index;
                 },
             },
             action.kind);
  // Set outside the visit because it applies to every kind of action.
  request["keepSnapshot"] = keep_snapshot;
  return request;
}

Json condition_request(const ab::workflow::Condition& condition) {
  namespace c = ab::workflow::condition;
  Json request = Json::object();
  request["kind"] = "check";
  std::visit(Overload{
                 [&](const c::Visible& v) {
                   request["match"] = "visible";
                   request["selector"] = v.selector;
                 },
                 [&](const c::Enabled& v) {
                   request["match"] = "enabled";
                   request["selector"] = v.selector;
                 },
                 [&](const c::TextContains& v) {
                   request["match"] = "text_contains";
                   // An absent selector is sent as an explicit null, so the key is present in
                   // every text_contains request.
                   request["selector"] = v.selector ? Json(*v.selector) : Json(nullptr);
                   request["value"] = v.text;
                 },
                 [&](const c::UrlContains& v) {
                   request["match"] = "url_contains";
                   request["value"] = v.text;
                 },
             },
             condition.kind);
  return request;
}

std::string request_script(const Json& request) {
  // The parentheses around the script make its function an expression that can be called at once:
  // the request {"kind":"check"} gives (script)({"kind":"check"}).
  std::string script = "(";
  script += kPageControlScript;
  script += ")(";
  json::dump_to(script, request);
  script += ")";
  return script;
}

Result<std::string> format_snapshot(Json result, const tovira::platform::url::Url& address) {
  const Json* text = json::get(result, "text");
  // The text must be present as a string, but it may be empty; title and controls are optional.
  if (!text || !text->is_string()) return std::unexpected(std::string(texts::kNoPageContent));
  std::string out = fill("{}\n{}", {text_or_empty(result, "title"), address.href()});
  const Json* controls = json::get(result, "controls");
  if (controls && controls->is_array() && !controls->empty()) {
    out += texts::kSnapshotControls;
    for (const auto& control : *controls) {
      // Anything but an object with an index becomes a null value, which yields no number. Such a
      // control is left out, since actions address controls by number.
      auto index = json::as_u64(control.is_object() && control.contains("index") ? control["index"] : Json());
      if (!index) continue;
      out +=
          fill("[{}] {} {}", {std::to_string(*index), text_or_empty(control, "kind"), text_or_empty(control, "label")});
      const Json* options = json::get(control, "options");
      if (options && options->is_array()) {
        std::string joined;
        for (const auto& option : *options) {
          if (!option.is_string()) continue;
          if (!joined.empty()) joined += texts::kOptionSeparator;
          joined += option.get<std::string>();
        }
        // Index 3, kind "select", label "Size", selected "M" and options S and M give "[3] select
        // Size（已选 M，选项 S、M）".
        out += fill(texts::kControlOptions, {text_or_empty(control, "selected"), joined});
      }
      out += "\n";
    }
  }
  out += "\n\n";
  out += text->get<std::string>();
  return out;
}

Result<std::string> verification_result(std::optional<std::string> matched, const std::string& snapshot) {
  // Both outcomes carry the snapshot; a condition that did not match travels on the error side of
  // the Result.
  if (matched) return fill(texts::kVerified, {*matched, snapshot});
  return std::unexpected(fill(texts::kNotVerified, snapshot));
}

}  // namespace tovira_desktop::browser

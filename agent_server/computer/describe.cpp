// What the user approves and what the status shows for one action.
#include <charconv>

#include "agent_server/computer/computer.hpp"
#include "agent_server/computer/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::computer {

namespace {

using tovira::platform::text::fill;

// Numbers and ids as plain decimal text.
template <typename T>
std::string dec(T v) {
  return std::to_string(v);
}

// Inherits from several lambdas and merges their call operators, so std::visit picks the one that
// fits the held alternative. A variant alternative that no lambda accepts fails to compile, which
// is how a newly added action or input shows up here.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction from aggregate initialisers (clang before 17).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The shortest text that reads back as the same double, never with an exponent.
std::string number(double v) {
  // Fixed notation can be long: the largest doubles take 309 digits and the smallest need over 320
  // characters after the leading zero. 400 holds any finite value with its sign, so r.ptr marks
  // the end of complete text. For example, 12.0 becomes "12" and 0.5 stays "0.5".
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Modifiers keep their stored order and the key comes last: cmd and shift with p give
// "cmd+shift+p". With no modifiers the result is the key alone.
std::string chord(const std::string& key, const std::vector<std::string>& modifiers) {
  std::string out;
  for (const auto& m : modifiers) out += m + "+";
  return out + key;
}

std::string input_text(const WindowInput& in) {
  return std::visit(
      Overloaded{
          [](const input::Click& c) {
            // The right button is tested before the count, so a right click is labelled as such
            // whatever its count. Otherwise a count of 2 is a double click and any other count a
            // plain one.
            const char* label = c.right ? texts::kRightClick : c.count == 2 ? texts::kDoubleClick : texts::kClick;
            return fill(texts::kClickAt, {label, number(c.x), number(c.y)});
          },
          [](const input::Scroll& s) {
            return fill(texts::kScrollAt, {number(s.x), number(s.y), direction_name(s.direction), dec(int(s.amount))});
          },
          [](const input::Key& k) { return fill(texts::kKeyPress, {chord(k.key, k.modifiers)}); },
          [](const input::Drag& d) {
            return fill(texts::kDragFromTo, {number(d.from.x), number(d.from.y), number(d.to.x), number(d.to.y)});
          },
          [](const input::Text& t) { return fill(texts::kTypeText, {t.text}); },
      },
      in);
}

}  // namespace

// The switch has no default, which lets compilers warn when a new phase lacks a name. The return
// after it covers a value outside the enumerators.
const char* phase_name(ActivityPhase phase) {
  switch (phase) {
    case ActivityPhase::AwaitingApproval: return "awaitingApproval";
    case ActivityPhase::Observing: return "observing";
    case ActivityPhase::Controlling: return "controlling";
  }
  return "awaitingApproval";
}

// An unset pid or window id is left out of the object rather than written as null, while `app` is
// written even when empty.
Json Activity::to_json() const {
  Json out = Json::object();
  out["action"] = action;
  out["app"] = app;
  if (pid) out["pid"] = *pid;
  if (window_id) out["windowId"] = *window_id;
  out["phase"] = phase_name(phase);
  return out;
}

bool Action::acts() const {
  return std::holds_alternative<action::Element>(kind) || std::holds_alternative<action::Input>(kind);
}

// Nested visits turn the action into one sentence: the outer one picks the kind, and element
// operations and window input are then resolved further.
std::string Action::detail() const {
  return std::visit(
      Overloaded{
          [](const action::CheckPermissions&) { return std::string(texts::kCheckPermissions); },
          [](const action::GetWindowState& g) {
            // The screenshot flag decides first. Without it the verb is the reading one; with it
            // the tree flag chooses between capture alone and capture with reading.
            const char* verb = !g.query.include_screenshot           ? texts::kReadVerb
                               : !g.query.include_accessibility_tree ? texts::kCaptureVerb
                                                                     : texts::kCaptureReadVerb;
            return fill(texts::kWindowOfProcess, {verb, dec(g.query.pid), dec(g.query.window_id)});
          },
          [](const action::ListWindows& l) {
            if (l.filter.app) return fill(texts::kListAppWindows, {*l.filter.app});
            if (l.filter.pid) return fill(texts::kListProcessWindows, {dec(*l.filter.pid)});
            return std::string(texts::kListAllWindows);
          },
          [](const action::Element& e) {
            // The inner lambdas capture `e` because the pid, window id and token sit on the
            // element action, while the operation holds only its own value, text or keys.
            return std::visit(
                Overloaded{
                    [&](const element::Click&) {
                      return fill(texts::kClickElement, {dec(e.pid), dec(e.window_id), e.element_token});
                    },
                    [&](const element::SetValue& s) {
                      return fill(texts::kSetElementValue, {dec(e.pid), dec(e.window_id), e.element_token, s.value});
                    },
                    [&](const element::InsertText& t) {
                      return fill(texts::kInsertElementText, {dec(e.pid), dec(e.window_id), e.element_token, t.text});
                    },
                    [&](const element::Keys& k) {
                      return fill(texts::kSendElementKeys,
                                  {dec(e.pid), dec(e.window_id), e.element_token, chord(k.key, k.modifiers)});
                    },
                },
                e.operation);
          },
          [](const action::Input& i) {
            // The input's own wording from input_text() is nested in a sentence that names the
            // process and window, since the input variants carry neither.
            return fill(texts::kForegroundInput, {dec(i.pid), dec(i.window_id), input_text(i.input)});
          },
      },
      kind);
}

// The phase is left out of each initialiser, so the member default AwaitingApproval applies. The
// names are the catalog's tool names without the "computer_" prefix. They are string literals, so
// the pointer in the record stays valid after the action is gone.
Activity Action::activity() const {
  return std::visit(Overloaded{
                        [](const action::CheckPermissions&) {
                          return Activity{"check_permissions", "", {}, {}};
                        },
                        [](const action::GetWindowState& g) {
                          return Activity{"get_window_state", "", g.query.pid, g.query.window_id};
                        },
                        [](const action::ListWindows& l) {
                          return Activity{"list_windows", l.filter.app.value_or(""), l.filter.pid, {}};
                        },
                        [](const action::Element& e) {
                          // Every lambda returns const char*, as std::visit needs one common
                          // result type across the alternatives.
                          const char* name =
                              std::visit(Overloaded{
                                             [](const element::Click&) { return "click"; },
                                             [](const element::SetValue&) { return "set_value"; },
                                             [](const element::InsertText&) { return "insert_background_text"; },
                                             [](const element::Keys&) { return "press_background_key"; },
                                         },
                                         e.operation);
                          return Activity{name, "", e.pid, e.window_id};
                        },
                        [](const action::Input& i) {
                          const char* name = std::visit(
                              Overloaded{
                                  [](const input::Click& c) {
                                    // Tests the button and count in the same order as
                                    // input_text(), so the status name and the approval text agree
                                    // on the kind of click.
                                    return c.right ? "right_click" : c.count == 2 ? "double_click" : "click";
                                  },
                                  [](const input::Scroll&) { return "scroll"; },
                                  [](const input::Key& k) { return k.modifiers.empty() ? "press_key" : "hotkey"; },
                                  [](const input::Drag&) { return "drag"; },
                                  [](const input::Text&) { return "type_text"; },
                              },
                              i.input);
                          return Activity{name, "", i.pid, i.window_id};
                        },
                    },
                    kind);
}

}  // namespace tovira_app_server::computer

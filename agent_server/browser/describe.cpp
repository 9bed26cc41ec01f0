// What an action changes, in the words of the approval request, and the web-address rule.
#include <string>

#include "agent_server/browser/browser.hpp"
#include "agent_server/browser/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::browser {
namespace {

using std::to_string;
using tovira::platform::text::fill;

// Joins several lambdas into one callable for std::visit. The using declaration brings all their
// call operators into one overload set; without it, a call would be ambiguous between the bases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction from aggregate initialisers (clang before 17).
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// There is no catch-all branch here, so a new kind of element action does not compile until it has
// its own wording.
std::string ElementAction::change(uint64_t index) const {
  return std::visit(Overload{
                        [&](const element::Click&) { return fill(texts::kClick, to_string(index)); },
                        [&](const element::Type& type) {
                          // Submitting has its own sentence, so that the person approving sees
                          // that the form will be sent and not merely filled in.
                          return fill(type.submit ? texts::kTypeSubmit : texts::kType, to_string(index));
                        },
                        [&](const element::Select& select) {
                          // The order matters: the control number fills the first place in the
                          // text and the chosen option the second.
                          return fill(texts::kSelect, {to_string(index), select.value});
                        },
                        [&](const element::ScrollTo&) { return fill(texts::kScrollTo, to_string(index)); },
                    },
                    kind);
}

// Snapshot, Screenshot, Tabs, Extract and Check fall to the last, generic branch and give nothing.
// A new action that changes the page would land there silently too, so it must get a branch of its
// own. Each lambda names its return type because std::visit needs the same one from all.
std::optional<std::string> Action::change() const {
  using Result = std::optional<std::string>;
  return std::visit(Overload{
                        [](const action::Navigate& a) -> Result { return fill(texts::kOpen, a.url.href()); },
                        [](const action::UseTab& a) -> Result { return fill(texts::kUseTab, to_string(a.tab_id)); },
                        [](const action::Back&) -> Result { return std::string(texts::kBack); },
                        [](const action::Scroll& a) -> Result { return fill(texts::kScroll, to_string(a.dy)); },
                        [](const action::Download& a) -> Result { return fill(texts::kDownload, to_string(a.index)); },
                        [](const action::Key& a) -> Result { return fill(texts::kKey, a.key); },
                        [](const action::Batch& a) -> Result {
                          // Gives one line per step in the order they run, with no newline at the
                          // end: a click on 3 and a selection in 5 make two lines. The expected
                          // condition is not mentioned, as it changes nothing.
                          std::string lines;
                          for (const auto& step : a.steps) {
                            if (!lines.empty()) lines += '\n';
                            lines += step.action.change(step.index);
                          }
                          return lines;
                        },
                        [](const action::Element& a) -> Result { return a.action.change(a.index); },
                        [](const auto&) -> Result { return std::nullopt; },
                    },
                    kind);
}

// Used on parsed addresses before a Navigate is built. Trailing dots are dropped from the view
// before the comparison, because a host name with a final dot denotes the same host and would
// otherwise get past the own-page rule. The URL itself stays as it was.
bool web_address(const Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") return false;
  std::string_view host = url.host();
  if (host.empty()) return false;
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host == kOwnPageHost) return false;
  return url.username().empty() && url.password().empty();
}

}  // namespace tovira_app_server::browser

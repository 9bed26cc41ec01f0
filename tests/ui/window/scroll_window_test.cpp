// Scrolling the conversation in the real window with the real input: the X pointer's wheel,
// one notch at a time, and real keys. Each notch up moves the view and stops the following,
// while the window is idle and while an answer streams; going back to the bottom follows the
// newest rows again.
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;

// The transcript's scroller and how far its view is from the bottom.
constexpr const char* kList = R"JS(
const list = () => $('.vlist');
const gap = () => { const s = list(); return s.scrollHeight - s.scrollTop - s.clientHeight; };
)JS";

OrderedJson in_list(WebDriverPage& page, const std::string& body) { return run(page, std::string(kList) + body); }

double top_of(WebDriverPage& page) { return in_list(page, "return list().scrollTop;").get<double>(); }
double gap_of(WebDriverPage& page) { return in_list(page, "return gap();").get<double>(); }

std::string list_state(WebDriverPage& page) {
  return in_list(page,
                 "const s = list(); return JSON.stringify({top: s.scrollTop, height: s.scrollHeight,"
                 " client: s.clientHeight, gap: gap(), jump: !!$('button.jump'),"
                 " streaming: !!$('.msg.agent.streaming')});")
      .dump();
}

bool wait_list(WebDriverPage& page, const std::string& expr, std::chrono::seconds limit) {
  return wait_true(page, "(() => {" + std::string(kList) + "return " + expr + "; })()", limit);
}

std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Pointer {
 public:
  explicit Pointer(tovira::testing::Desktop& desktop) : desktop_(desktop) {
    window_ = desktop_.run("xdotool search --onlyvisible --name '^Tovira$' 2>/dev/null | head -1");
    while (!window_.empty() && (window_.back() == '\n' || window_.back() == ' ')) window_.pop_back();
  }
  // Puts the pointer over the middle of the transcript, as the page lays it out.
  void over_list(WebDriverPage& page) {
    auto at =
        in_list(page, "const r = list().getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
    desktop_.run("xdotool mousemove --window " + window_ + " " + std::to_string(at[0].get<int>()) + " " +
                 std::to_string(at[1].get<int>()));
  }
  // One notch of the wheel: button 4 turns it up, 5 down.
  void notch(bool up) { desktop_.run(std::string("xdotool click ") + (up ? "4" : "5")); }
  // A click of the first button on the middle of the element the expression names.
  void click_on(WebDriverPage& page, const std::string& element) {
    auto at = in_list(page, "const r = (" + element +
                                ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
    desktop_.run("xdotool mousemove --window " + window_ + " " + std::to_string(at[0].get<int>()) + " " +
                 std::to_string(at[1].get<int>()) + " click 1");
  }
  // Typed with the real keyboard into the focused control.
  void type(const std::string& text) { desktop_.run("xdotool type --delay 15 " + shell_word(text)); }
  void key(const std::string& name) { desktop_.key(name); }
  const std::string& window() const { return window_; }

 private:
  tovira::testing::Desktop& desktop_;
  std::string window_;
};

// One exchange through the composer; returns once the answer is on screen and the turn is over.
void exchange(WebDriverPage& page, const std::string& text, const std::string& answer_part) {
  send(page, text);
  ASSERT_TRUE(wait_true(page,
                        "!$('.composer .stop') && $$('.msg.agent').some((m) => m.textContent.includes(" +
                            OrderedJson(answer_part).dump() + "))",
                        20s))
      << agent_texts(page);
}

// Waits until a move the reader started has settled (WebKit animates a wheel notch and a
// page key over a few frames).
void settle() { std::this_thread::sleep_for(700ms); }

TEST(ScrollWindow, EachWheelNotchAndPageUpMoveTheViewIdleAndWhileStreaming) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  open_new_session(page, models);
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  for (int i = 0; i < 3; ++i) {
    std::string answer;
    for (int line = 0; line < 40; ++line)
      answer += "Answer " + std::to_string(i) + " line " + std::to_string(line) + "\n\n";
    models.push(ScriptedReply::sse(chat_stream({answer})));
    ASSERT_NO_FATAL_FAILURE(
        exchange(page, "Question " + std::to_string(i), "Answer " + std::to_string(i) + " line 39"));
  }
  ASSERT_TRUE(wait_list(page, "gap() < 48", 10s)) << list_state(page);
  Pointer pointer(desktop);
  ASSERT_FALSE(pointer.window().empty());
  pointer.over_list(page);

  // Idle: every notch up moves the view up and it stays there.
  double top = top_of(page);
  for (int i = 0; i < 3; ++i) {
    pointer.notch(true);
    settle();
    double now = top_of(page);
    EXPECT_LT(now, top - 10) << "idle notch " << i << ": " << list_state(page);
    top = now;
  }
  EXPECT_TRUE(wait_true(page, "$('button.jump')", 5s)) << list_state(page);
  // Back down to the bottom, notch by notch: following resumes there.
  for (int i = 0; i < 20 && gap_of(page) > 2; ++i) {
    pointer.notch(false);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(wait_true(page, "!$('button.jump')", 5s)) << list_state(page);

  // PageUp in the list moves the view on its first press.
  in_list(page, "list().focus(); return true;");
  ASSERT_TRUE(wait_list(page, "document.activeElement === list() && gap() < 48", 5s)) << list_state(page);
  top = top_of(page);
  pointer.key("Prior");
  settle();
  EXPECT_LT(top_of(page), top - 100) << "PageUp: " << list_state(page);
  EXPECT_TRUE(wait_true(page, "$('button.jump')", 5s)) << list_state(page);
  pointer.key("End");
  EXPECT_TRUE(wait_list(page, "gap() < 48 && !$('button.jump')", 5s)) << list_state(page);

  // While an answer streams: the view follows it until a notch up, which moves the view and
  // keeps it where the reader put it while the answer grows.
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) many.push_back("Streamed " + std::to_string(i) + "\n\n");
  // Slow enough for the wheel to catch up with it on the way back down.
  models.push(slow(many, 120ms));
  send(page, "Write a long one");
  ASSERT_TRUE(wait_true(
      page, "$('.msg.agent.streaming') && $('.msg.agent.streaming').textContent.includes('Streamed 12')", 20s));
  ASSERT_TRUE(wait_list(page, "gap() < 48", 5s)) << list_state(page);
  pointer.over_list(page);
  top = top_of(page);
  pointer.notch(true);
  settle();
  double held = top_of(page);
  EXPECT_LT(held, top - 10) << "streaming notch: " << list_state(page);
  std::this_thread::sleep_for(1s);
  EXPECT_NEAR(top_of(page), held, 2.0) << list_state(page);
  EXPECT_TRUE(run(page, "return !!$('button.jump');").get<bool>()) << list_state(page);
  // A second notch goes further up.
  pointer.notch(true);
  settle();
  EXPECT_LT(top_of(page), held - 10) << "second streaming notch: " << list_state(page);

  // Back at the bottom with the wheel: the growing answer is followed again.
  for (int i = 0; i < 60 && !run(page, "return !$('button.jump');").get<bool>(); ++i) {
    pointer.notch(false);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(wait_true(page, "!$('button.jump')", 5s)) << list_state(page);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(gap_of(page), 48) << "following again, sample " << i << ": " << list_state(page);
  }

  // PageUp while it streams moves the view on the first press, and the view stays.
  in_list(page, "list().focus(); return true;");
  top = top_of(page);
  pointer.key("Prior");
  settle();
  held = top_of(page);
  EXPECT_LT(held, top - 100) << "streaming PageUp: " << list_state(page);
  std::this_thread::sleep_for(1s);
  EXPECT_NEAR(top_of(page), held, 2.0) << list_state(page);
  click(page, "Stop");
  EXPECT_TRUE(wait_true(page, "!$('.composer .stop')", 15s));
}

// An answer of many lines, streamed slowly enough to watch the view follow it; its head waits
// a moment, so the user's message is on screen alone first.
ScriptedReply long_answer(const std::string& tag) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back(tag + " line " + std::to_string(i) + "\n\n");
  ScriptedReply r = slow(lines, 12ms);
  r.head_delay = 800ms;
  return r;
}

// Whether the user's message holding `text` lies inside the transcript's view.
bool user_message_in_view(WebDriverPage& page, const std::string& text) {
  return wait_list(
      page,
      "(() => { const m = $$('.msg.user').find((e) => e.textContent.includes(" + OrderedJson(text).dump() +
          ")); if (!m) return false; const r = m.getBoundingClientRect(), l = list().getBoundingClientRect();"
          " return r.top >= l.top - 1 && r.bottom <= l.bottom + 1; })()",
      10s);
}

// While the answer ending in `last` streams and once it is there, the view stays at its bottom.
void followed_to_the_end(WebDriverPage& page, const std::string& last, const std::string& step) {
  ASSERT_TRUE(wait_true(page, "$('.msg.agent.streaming')", 20s)) << step << ": " << agent_texts(page);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(in_list(page, "return gap() < 48 && !$('button.jump');").get<bool>())
        << step << ", while it streams, sample " << i << ": " << list_state(page);
  }
  ASSERT_TRUE(wait_true(
      page,
      "!$('.composer .stop') && $$('.msg.agent').some((m) => m.textContent.includes(" + OrderedJson(last).dump() + "))",
      30s))
      << step << ": " << agent_texts(page);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(in_list(page, "return gap() < 48 && !$('button.jump');").get<bool>())
      << step << ", at its end: " << list_state(page);
}

// Answering a card with the real pointer is not the reader scrolling: the conversation goes on
// following the answer that comes after it. A message the user sends brings the view to it
// and follows its answer, also after the reader scrolled up with the wheel.
TEST(ScrollWindow, ACardAnsweredWithThePointerAndASentMessageKeepTheAnswerInView) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  open_new_session(page, models);
  ask_before_every_write(page);
  // Enough above for the list to scroll.
  std::string earlier;
  for (int line = 0; line < 40; ++line) earlier += "Earlier line " + std::to_string(line) + "\n\n";
  models.push(ScriptedReply::sse(chat_stream({earlier})));
  ASSERT_NO_FATAL_FAILURE(exchange(page, "Tell me something long", "Earlier line 39"));
  Pointer pointer(desktop);
  ASSERT_FALSE(pointer.window().empty());

  int n = 0;
  for (const char* answer : {"Allow once", "Deny"}) {
    std::string tag = std::string(answer) == "Deny" ? "Denied" : "Allowed";
    models.push(ScriptedReply::sse(tool_call_stream(
        "write_file", {{"path", "note" + std::to_string(++n) + ".txt"}, {"content", "x\n"}}, "call_" + tag)));
    models.push(long_answer(tag));
    send(page, "Write note " + std::to_string(n));
    ASSERT_TRUE(wait_true(page, "$('.card.approval') && button(" + OrderedJson(answer).dump() + ")", 20s))
        << agent_texts(page);
    ASSERT_TRUE(wait_list(page, "gap() < 48", 10s)) << list_state(page);
    settle();
    pointer.click_on(page, "button(" + OrderedJson(answer).dump() + ")");
    ASSERT_TRUE(wait_true(page, "!$('.card.approval')", 10s)) << answer;
    ASSERT_NO_FATAL_FAILURE(followed_to_the_end(page, tag + " line 199", answer));
  }

  // Three notches up, then a message typed and sent with the real keyboard.
  pointer.over_list(page);
  for (int i = 0; i < 3; ++i) {
    pointer.notch(true);
    std::this_thread::sleep_for(150ms);
  }
  settle();
  ASSERT_TRUE(wait_true(page, "$('button.jump')", 5s)) << list_state(page);
  models.push(long_answer("Sent"));
  pointer.click_on(page, "$('#composer-text')");
  ASSERT_TRUE(wait_true(page, "document.activeElement === $('#composer-text')", 5s));
  pointer.type("After the wheel");
  pointer.key("Return");
  EXPECT_TRUE(user_message_in_view(page, "After the wheel")) << list_state(page);
  screenshot(desktop, "sent-after-the-wheel");
  ASSERT_NO_FATAL_FAILURE(followed_to_the_end(page, "Sent line 199", "after the wheel"));
}

}  // namespace

// The window in the language the user chose, everywhere: the real window started in English
// and then in Chinese, with a loopback model and stand-ins that give every view something to
// show (a turn with tool items and approvals, a goal, sub-agents, MCP servers tested, a mail
// account tested, a skill, usage, every settings view). Each view's visible text (rendered
// text, control names and titles, placeholders, options, generated content) is read through
// WebDriver and must hold no text of the other language, outside what the user, the model
// or a peer wrote, paths and ids, and the proper names the Chinese texts themselves use.
// Screenshots at three window sizes go to the build tree's ui/screenshots.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include "agent_server/channels/channels.hpp"
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;
using tovira::testing::write;

constexpr const char* kChild = "You are sub-agent ";

// What the user, the model and the stand-ins write, in the language the window is shown in.
struct Words {
  std::string lang, service, request, objective, acceptance, reply, plan, reason, spawn, skill, server, broken, plugin;
};

Words words(const std::string& lang) {
  if (lang == "zh")
    return {"zh",         "脚本模型", "请整理工作区", "发布说明", "说明已发布", "完成。",  "# 计划\n",
            "清理旧日志", "看看周围", "用诗句问候",   "文档",     "坏的",       "回声插件"};
  return {"en",    "Scripted", "tidy the workspace", "Publish the notes", "The notes are published",
          "Done.", "# Plan\n", "clean old logs",     "look around",       "Greets in verse",
          "Docs",  "Broken",   "Echo plugin"};
}

// Names the Chinese texts write in Latin letters, as the system's own texts do: products,
// protocols, formats and key names. Whole phrases first, then single words.
const OrderedJson kPhrases = {"OpenAI Chat Completions",
                              "OpenAI Responses",
                              "Anthropic Messages",
                              "Code Mode",
                              "LM Studio",
                              "Token Plan",
                              "Bot API",
                              "Client ID",
                              "Client Secret",
                              "AT-SPI",
                              "GitHub Copilot",
                              "Google Vertex AI",
                              "Azure OpenAI",
                              "API Key"};
const OrderedJson kNames = {
    "Tovira", "MCP",      "OAuth",     "ChatGPT", "GitHub",     "Copilot", "Telegram",  "Gemini",  "Google",
    "Vertex", "AI",       "Agent",     "agent",   "API",        "Token",   "IMAP",      "SMTP",    "HTTP",
    "HTTPS",  "URL",      "JSON",      "TLS",     "STARTTLS",   "Shell",   "Git",       "CLI",     "Linux",
    "X11",    "Office",   "Word",      "Excel",   "PowerPoint", "PDF",     "PNG",       "JPEG",    "GIF",
    "WebP",   "Markdown", "BotFather", "iLink",   "Stream",     "Claude",  "Anthropic", "OpenAI",  "OpenRouter",
    "Kimi",   "Ollama",   "ID",        "AppKey",  "AppSecret",  "Secret",  "Tavily",    "SerpAPI", "IQS",
    "stdio",  "Ctrl",     "Shift",     "Enter",   "Esc",        "Alt",     "Tab"};

// Every text a person sees, with where it was found; the parts the user, the model or a peer
// wrote are left out: messages, tool arguments, a command to approve, data a tool returned
// as JSON, and the language picker's own names of the languages.
constexpr const char* kVisible = R"JS(
const own = '.msg.user, .msg.agent, .fold.reasoning .fold-body, .approval-command, .search-hits';
const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
const isJson = (t) => { if (!/^([\[{]|null$|true$|false$)/.test(t)) return false; try { JSON.parse(t); return true; } catch { return false; } };
const written = (el) => !!el.closest(own) || (el.matches('.fold.tool .fold-body > pre') &&
  (el === el.parentElement.querySelector('pre') || isJson(el.textContent.trim())));
const where = (el) => el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
const out = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n = walker.nextNode(); n; n = walker.nextNode()) {
  const el = n.parentElement, t = n.textContent.trim();
  if (!t || !el || el.closest('script, style, option') || !shown(el) || written(el)) continue;
  out.push([t, where(el)]);
}
for (const el of document.body.querySelectorAll('*')) {
  if (!shown(el) || written(el)) continue;
  for (const a of ['placeholder', 'aria-label', 'title']) {
    const v = el.getAttribute(a);
    if (v && v.trim()) out.push([v.trim(), '@' + a + ' ' + where(el)]);
  }
  for (const p of ['::before', '::after']) {
    const c = getComputedStyle(el, p).content;
    if (c && c.startsWith('"')) out.push([c.slice(1, -1), p + ' ' + where(el)]);
  }
  if (el.tagName === 'SELECT' && !Array.from(el.options).some((o) => o.value === 'zh-CN'))
    for (const o of el.options) if (o.textContent.trim()) out.push([o.textContent.trim(), 'option ' + where(el)]);
}
return out;
)JS";

// The texts of the other language among what kVisible found: any CJK character or full-width
// mark in English; in Chinese any Latin word that is not one of the names, once the known
// writings, addresses, paths and ids are taken out. Run in the page, whose expressions know
// Unicode.
constexpr const char* kForeign = R"JS(
const [texts, lang, phrases, names, known] = arguments;
const cut = (t, s) => t.split(s).join(' ');
const out = [];
for (const [text, where] of texts) {
  let t = known.reduce(cut, text);
  if (lang === 'en') {
    if (/[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/u.test(t)) out.push(`${text}    [${where}]`);
    continue;
  }
  t = phrases.reduce(cut, t).replace(/\S*(?:[\/_@\\=]|\d|[A-Za-z]\.[A-Za-z])\S*/gu, ' ');
  for (const w of t.match(/[A-Za-z][A-Za-z']*/gu) ?? [])
    if (w.length > 1 && !names.includes(w)) out.push(`${w} in: ${text}    [${where}]`);
}
return out;
)JS";

class LanguageWalk : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    write(home_.path() / ".config/com.tovira.desktop/desktop-preferences.json",
          std::string(R"({"profile":"always","language":")") + (w_.lang == "zh" ? "zh-CN" : "en") + "\"}");
    write(home_.path() / ".agents/skills/greeter/SKILL.md",
          "---\nname: greeter\ndescription: " + w_.skill + "\n---\nGreet.\n");
    write(home_.path() / "tovira/notes.md", w_.plan);
    models_.http().route("GET", "/v1/models", [](const tovira::testing::RecordedRequest&) {
      return tovira::testing::Reply::json(200, R"({"object":"list","data":[{"id":"m","object":"model"}]})");
    });
  }

  // The conversation of the views' walk: writes, a read, a command, sub-agents and a goal.
  void script_conversation() {
    auto parent = [](std::string body) {
      auto r = ScriptedReply::sse(std::move(body));
      r.unless = kChild;
      return r;
    };
    models_.push(parent(tool_call_stream("write_file", {{"path", "plan.md"}, {"content", w_.plan}}, "c1")));
    models_.push(parent(tool_call_stream("write_file", {{"path", "notes.md"}, {"content", w_.plan}}, "c2")));
    models_.push(parent(tool_call_stream("read_file", {{"path", "missing.md"}}, "c3")));
    models_.push(parent(tool_call_stream("run_command", {{"command", "rm -f old.log"}, {"reason", w_.reason}}, "c4")));
    models_.push(parent(tool_call_stream(
        "spawn_agent", {{"task_name", "scout"}, {"message", w_.spawn}, {"fork_turns", "none"}}, "c5")));
    models_.push(parent(tool_call_stream("wait_agent", {{"timeout_ms", 60000}}, "c6")));
    // The answer, then the goal's follow-up rounds until it stops at its checkpoint.
    for (int i = 0; i < 6; ++i) models_.push(parent(chat_stream({w_.reply})));
    auto child = slow({w_.reply}, 5ms);
    child.when = std::string(kChild) + "/root/scout.";
    models_.push(child);
  }

  // Reads the page and records what is in the other language, under the view's name.
  void walk(WebDriverPage& page, const std::string& view) {
    std::this_thread::sleep_for(400ms);
    auto texts = run(page, kVisible);
    ASSERT_TRUE(texts.is_array() && !texts.empty()) << view;
    auto foreign = page.execute(kForeign, OrderedJson::array({texts, w_.lang, kPhrases, kNames, known_}));
    ASSERT_TRUE(foreign.is_array()) << foreign.dump();
    for (auto& f : foreign) found_.push_back(view + ": " + f.get<std::string>());
  }

  // Moves the X pointer over the middle of the element (the page fills the window).
  void point_at(WebDriverPage& page, tovira::testing::Desktop& desktop, const std::string& selector) {
    auto at = run(page, "const r = $(" + OrderedJson(selector).dump() +
                            ").getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + "
                            "r.height / 2)];");
    desktop.run("xdotool search --onlyvisible --name '^Tovira$' mousemove --window %1 " +
                std::to_string(at[0].get<int>()) + " " + std::to_string(at[1].get<int>()));
  }

  OrderedJson rpc(WebDriverPage& page, const std::string& method, const OrderedJson& params) {
    auto a = page.invoke("desktop_rpc", {{"method", method}, {"params", params}});
    EXPECT_TRUE(a.ok) << method << ": " << a.error;
    return a.value;
  }

  // Goes to a rail view by its accessible name and waits for `ready`.
  void open(WebDriverPage& page, const std::string& label, const std::string& ready) {
    click(page, label);
    ASSERT_TRUE(wait_true(page, ready, 20s)) << label << ": " << run(page, "return document.body.innerText;").dump();
  }

  const std::string& t(const char* en, const char* zh) {
    texts_.push_back(w_.lang == "zh" ? zh : en);
    return texts_.back();
  }

  void chat(WebDriverPage& page, tovira::testing::Desktop& desktop);
  void settings(WebDriverPage& page, tovira::testing::Desktop& desktop);
  void screenshots(WebDriverPage& page, tovira::testing::Desktop& desktop);
  void shots(WebDriverPage& page, tovira::testing::Desktop& desktop, const std::string& name,
             const std::vector<std::pair<int, int>>& sizes, const std::function<void(const std::string&)>& show);
  void tool_failures(WebDriverPage& page);
  void walk_transcript(WebDriverPage& page, const std::string& view);
  void mcp_failures(WebDriverPage& page);
  void failure_screenshots(WebDriverPage& page, tovira::testing::Desktop& desktop);
  void command_notes(WebDriverPage& page);
  void search_failure(WebDriverPage& page);
  void channel_status(WebDriverPage& page);
  void notice_screenshots(WebDriverPage& page, tovira::testing::Desktop& desktop);

  Words w_ = words(GetParam());
  tovira::testing::TempHome home_;
  tovira::testing::ScriptedModelServer models_;
  // What the user, the model and the stand-ins wrote, shown as they wrote it.
  std::vector<std::string> known_ = {w_.service,
                                     "rm -f old.log",
                                     "scout",
                                     "greeter",
                                     "echoer",
                                     "token",
                                     "node",
                                     "lookup",
                                     "Looks a word up",
                                     "reveal",
                                     "Tells what the server was started with"};
  std::vector<std::string> found_;
  std::deque<std::string> texts_;
};

// The conversation: approvals, the tool items live and as history renders them, the goal,
// the side panels, the shortcut list and the delete question.
void LanguageWalk::chat(WebDriverPage& page, tovira::testing::Desktop& desktop) {
  click(page, t("Chat", "对话"));
  click(page, t("New session", "新建会话"));
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  std::string sid = run(page, "return window.__toviraApp.currentId.value;").get<std::string>();
  rpc(page, "goal/set", {{"sessionId", sid}, {"goal", {{"objective", w_.objective}, {"acceptance", w_.acceptance}}}});
  send(page, w_.request);
  const std::string allow = t("Allow once", "允许一次"), deny = t("Deny", "拒绝");
  ASSERT_TRUE(wait_true(page, "button(" + OrderedJson(allow).dump() + ")", 30s)) << events_text(page);
  walk(page, "write approval");
  click(page, allow);
  ASSERT_TRUE(wait_true(page, "$('.card.approval') && $$('.fold.tool').length >= 2", 30s)) << events_text(page);
  click(page, deny);
  ASSERT_TRUE(wait_true(page, "$('.card.approval .approval-command')", 30s)) << events_text(page);
  walk(page, "command approval");
  click(page, deny);
  ASSERT_TRUE(
      wait_true(page, "$('.goal h3 button') && window.__toviraApp.currentWork.value?.goal?.status === 'blocked'", 60s))
      << events_text(page);
  auto unfold =
      "$$('details').forEach((d) => (d.open = true)); const g = $('.goal h3 button');"
      " if (g.getAttribute('aria-expanded') !== 'true') g.click(); return true;";
  run(page, unfold);
  walk(page, "conversation");
  for (const char* panel : {"changes", "files", "git", "commands"}) {
    run(page, std::string("window.__toviraApp.panel.value = '") + panel + "'; return true;");
    ASSERT_TRUE(wait_true(page, "$('aside.panel')", 10s));
    std::this_thread::sleep_for(800ms);
    walk(page, std::string("panel ") + panel);
  }
  run(page, "window.__toviraApp.panel.value = 'none'; $('#composer-text').focus(); return true;");
  desktop.key("ctrl+slash");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp.shortcutsOpen.value", 10s));
  walk(page, "shortcuts");
  desktop.key("Escape");
  ASSERT_TRUE(wait_true(page, "!window.__toviraApp.shortcutsOpen.value", 10s));
  run(page, "$('.sidebar button[aria-label^=' + JSON.stringify(" + OrderedJson(t("Delete", "删除")).dump() +
                ") + ']').click(); return true;");
  ASSERT_TRUE(wait_true(page, "$('.confirm-dialog')", 10s));
  walk(page, "delete question");
  run(page, "$('.confirm-dialog button').click(); return true;");
  ASSERT_TRUE(wait_true(page, "!$('.confirm-dialog')", 10s));
  click(page, t("New group", "新建分组"));
  ASSERT_TRUE(wait_true(page, "$('.group-dialog')", 10s));
  walk(page, "new group");
  desktop.key("Escape");
  ASSERT_TRUE(wait_true(page, "!$('.group-dialog')", 10s));
  click(page, t("Show archived", "查看已归档"));
  walk(page, "archived sessions");
  run(page, "$('.toggle-archived').click(); return true;");

  // Reopened, the conversation is rendered from its stored history.
  page.navigate("tovira://localhost/index.html");
  ASSERT_TRUE(wait_true(page, "window.__toviraApp && $$('.fold.tool').length >= 6 && $('.goal h3 button')", 30s));
  run(page, unfold);
  walk(page, "conversation reopened");
  auto summaries = run(page, "return $$('.tool-summary').map((s) => s.textContent);");
  EXPECT_NE(summaries.dump().find(w_.lang == "zh" ? "开子 agent scout" : "Start sub-agent scout"), std::string::npos)
      << summaries.dump();
  // The rows above, which the list draws once they are scrolled to.
  run(page,
      "const s = $('.vlist'); s.dispatchEvent(new WheelEvent('wheel', {deltaY: -4000, bubbles: true, cancelable: "
      "true})); s.scrollTop = 0; return true;");
  ASSERT_TRUE(wait_true(page, "$$('.tool-name').some((n) => n.textContent === 'write_file')", 10s))
      << run(page, "return [$('.vlist').scrollTop, $$('.vrow').map((r) => r.textContent.slice(0, 40))];").dump();
  run(page, unfold);
  walk(page, "conversation reopened, from the top");
}

// The settings: every rail view, the forms they open, and what testing a server reports.
void LanguageWalk::settings(WebDriverPage& page, tovira::testing::Desktop& desktop) {
  auto mcp = std::filesystem::path(TOVIRA_SOURCE_DIR) / "tests/support/mcp/sdk_server.mjs";
  rpc(page, "mcp/write",
      {{"servers", OrderedJson::array({{{"id", "docs"},
                                        {"label", w_.server},
                                        {"transport", "stdio"},
                                        {"enabled", true},
                                        {"command", "node"},
                                        {"args", {mcp.string()}}},
                                       {{"id", "broken"},
                                        {"label", w_.broken},
                                        {"transport", "stdio"},
                                        {"enabled", true},
                                        {"command", "/nonexistent/server"}}})}});

  open(page, t("Model services", "模型服务"), "$('.settings-list .entry')");
  run(page, "$('.settings-list .entry').click(); return true;");
  ASSERT_TRUE(wait_true(page, "$('form.form select')", 10s));
  walk(page, "model service");
  click(page, t("Connect GitHub Copilot", "连接 GitHub Copilot"));
  std::this_thread::sleep_for(2s);
  walk(page, "GitHub Copilot");
  click(page, t("Add model service", "添加模型服务"));
  ASSERT_TRUE(wait_true(page, "$('form.form input')", 10s));
  // Saved empty, the form says what is missing in its own words, not the engine's bubble.
  run(page, "$('form.form button[type=submit]').click(); return true;");
  EXPECT_TRUE(wait_true(page, "$('form.form .form-error')", 10s));
  EXPECT_TRUE(run(page, "return $('form.form').noValidate;").get<bool>());
  EXPECT_EQ(run(page, "return $('form.form .form-error')?.textContent ?? '';").get<std::string>(),
            t("Fill in Name", "请填写“名称”"));
  walk(page, "new model service");

  open(page, t("Usage", "用量"), "$('.stats')");
  // The chart's legend as the pointer over a bar shows it.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(wait_true(page, "$('.chart .u-over')", 10s));
  point_at(page, desktop, ".chart .u-over");
  walk(page, "usage");
  open(page, t("Memory", "记忆"), "$('.memory-doc')");
  walk(page, "memory");
  open(page, t("Skills", "技能"), "$('.skill-group')");
  walk(page, "skills");
  auto bundle = home_.path() / "picked/plugin";
  write(bundle / "plugin.json", R"({"id":"echo","name":")" + w_.plugin +
                                    R"(","config":{"token":{"type":"string","secret":true,"required":true}}})");
  write(bundle / "skills/echoer/SKILL.md", "---\nname: echoer\ndescription: " + w_.skill + "\n---\nEcho.\n");
  rpc(page, "plugin/install", {{"path", bundle.string()}});
  open(page, t("Plugins", "插件"), "$('li.plugin')");
  walk(page, "plugins");
  open(page, t("Scheduled tasks", "定时任务"),
       "button(" + OrderedJson(t("New scheduled task", "新建定时任务")).dump() + ")");
  click(page, t("New scheduled task", "新建定时任务"));
  ASSERT_TRUE(wait_true(page, "$('.schedule-editor')", 10s));
  walk(page, "scheduled tasks");
  open(page, t("Mail", "邮件"), "$('.mail-form input[name=address]')");
  run(page,
      "for (const [k, v] of Object.entries({address: 'me@example.com', password: 'pw', imap_host: '127.0.0.1', "
      "imap_port: '1', smtp_host: '127.0.0.1', smtp_port: '1'})) type($(`.mail-form input[name=${k}]`), v);"
      "$('.mail-form button[type=submit]').click(); return true;");
  ASSERT_TRUE(wait_true(page, "!button(" + OrderedJson(t("Test connection", "测试连接")).dump() + ").disabled", 10s));
  click(page, t("Test connection", "测试连接"));
  ASSERT_TRUE(wait_true(page, "$('.mail-probe')", 30s));
  walk(page, "mail");
  open(page, t("Channels", "渠道"), "$$('.channel-plugin').length === 5");
  const std::string connection = t("Bot", "机器人");
  run(page,
      "const li = $$('.channel-plugin').find((p) => p.querySelector('.row strong')?.textContent === 'Telegram');"
      " const i = li.querySelector('form.row input'); type(i, " +
          OrderedJson(connection).dump() + "); i.form.requestSubmit(); return true;");
  ASSERT_TRUE(wait_true(page, "$('.channel-plugin form.plugin-settings')", 10s))
      << run(page, "return $('.channels').innerText;").dump();
  walk(page, "channels");

  open(page, t("Preferences", "偏好设置"), "$('.mcp-servers li')");
  walk(page, "preferences");
  // Code Mode keeps the name the Chinese texts give it, beside a Chinese one.
  auto code_mode = run(page,
                       "return $$('label.check span').map((s) => s.textContent).find((t) => t.includes('Code "
                       "Mode')) ?? '';")
                       .get<std::string>();
  EXPECT_EQ(code_mode.find("代码模式") != std::string::npos, w_.lang == "zh") << code_mode;
  const std::string test = t("Test connection", "测试连接");
  for (const auto& server : {w_.server, w_.broken}) click(page, test + " " + server);
  ASSERT_TRUE(wait_true(page, "$$('.mcp-server .kv').length === 2 && !$('.mcp-servers button[disabled]')", 30s))
      << run(page, "return $('.mcp-servers').innerText;").dump();
  walk(page, "MCP servers tested");
  click(page, t("Add an MCP server", "添加 MCP 服务"));
  click(page, t("Add a search engine", "添加搜索引擎"));
  walk(page, "preferences forms");
}

// The window alone at each size, its chat and its preferences, each made ready by `show`, as
// ui/screenshots/window-{name}-{language}-{view}-{width}.png in the build tree.
void LanguageWalk::shots(WebDriverPage& page, tovira::testing::Desktop& desktop, const std::string& name,
                         const std::vector<std::pair<int, int>>& sizes,
                         const std::function<void(const std::string&)>& show) {
  auto dir = std::filesystem::path(TOVIRA_BINARY_DIR) / "ui" / "screenshots";
  std::filesystem::create_directories(dir);
  std::string id = desktop.run("xdotool search --onlyvisible --name '^Tovira$' | head -1");
  id = id.substr(0, id.find('\n'));
  for (auto [width, height] : sizes) {
    desktop.run("xdotool windowsize " + id + " " + std::to_string(width) + " " + std::to_string(height));
    wait_true(page, "Math.abs(innerWidth - " + std::to_string(width) + ") < 60", 5s);
    for (const std::string view : {"chat", "preferences"}) {
      run(page, "window.__toviraApp.view.value = '" + view + "'; return true;");
      show(view);
      auto file = "window-" + name + "-" + w_.lang + "-" + view + "-" + std::to_string(width) + ".png";
      desktop.run("import -window " + id + " '" + (dir / file).string() + "'");
    }
  }
}

void LanguageWalk::screenshots(WebDriverPage& page, tovira::testing::Desktop& desktop) {
  shots(page, desktop, "language", {{640, 360}, {1280, 800}, {2400, 1350}}, [&](const std::string& view) {
    // The tool items open, from the first one.
    if (view == "chat")
      run(page,
          "setTimeout(() => { $$('details').forEach((d) => (d.open = true)); const s = $('.vlist');"
          " s.dispatchEvent(new WheelEvent('wheel', {deltaY: -4000, bubbles: true})); s.scrollTop = 0; }, 100);"
          " return true;");
    std::this_thread::sleep_for(800ms);
  });
}

TEST_P(LanguageWalk, EveryViewReadsInTheChosenLanguage) {
  script_conversation();
  tovira::testing::Desktop desktop(home_.path(), true, "2400x1350");
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  desktop.run("xdotool search --onlyvisible --name '^Tovira$' windowsize 1280 800");
  ASSERT_NO_FATAL_FAILURE(add_service(page, w_.service, models_.base_url() + "/v1"));
  ASSERT_NO_FATAL_FAILURE(chat(page, desktop));
  ASSERT_NO_FATAL_FAILURE(settings(page, desktop));
  EXPECT_TRUE(found_.empty()) << found_.size() << " texts in the other language:\n"
                              << [&] {
                                   std::string all;
                                   for (const auto& f : found_) all += "  " + f + "\n";
                                   return all;
                                 }();
  screenshots(page, desktop);
}

// Arguments that make a tool fail in its own way: the named ones reach their own checks; an
// MCP tool that always fails gets an object; every other tool gets a list where its object of
// arguments belongs, which each tool refuses in its own words.
OrderedJson failing_arguments(const std::string& tool) {
  static const std::map<std::string, OrderedJson> table = {
      {"edit_file", {{"path", "notes.md"}, {"old_text", "words the file does not hold"}, {"new_text", "x"}}},
      {"view_image", {{"path", "notes.md"}}},
      {"read_file", {{"path", "missing.md"}}},
  };
  if (auto it = table.find(tool); it != table.end()) return it->second;
  if (tool.starts_with("mcp__") && tool.find("fail") != std::string::npos) return OrderedJson::object();
  return OrderedJson::array();
}

// One round in which the model calls all these tools at once; their ids count from `first`.
std::string calls_stream(const std::vector<std::pair<std::string, OrderedJson>>& calls, std::size_t first) {
  std::string out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    OrderedJson call = {{"index", i},
                        {"id", "call_" + std::to_string(first + i)},
                        {"type", "function"},
                        {"function", {{"name", calls[i].first}, {"arguments", calls[i].second.dump()}}}};
    OrderedJson chunk = {{"id", "c3"},
                         {"choices", OrderedJson::array({{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}})}};
    out += "data: " + chunk.dump() + "\n\n";
  }
  out += R"(data: {"id":"c3","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\ndata: [DONE]\n\n";
  return out;
}

// The whole conversation, a screen at a time from the top, every fold open.
void LanguageWalk::walk_transcript(WebDriverPage& page, const std::string& view) {
  run(page,
      "const s = $('.vlist'); s.dispatchEvent(new WheelEvent('wheel', {deltaY: -4000, bubbles: true, cancelable: "
      "true})); s.scrollTop = 0; return true;");
  for (int screen = 0; screen < 100; ++screen) {
    std::this_thread::sleep_for(300ms);
    run(page, "$$('details').forEach((d) => (d.open = true)); return true;");
    walk(page, view + ", screen " + std::to_string(screen));
    auto moved = run(page,
                     "const s = $('.vlist'); const before = s.scrollTop; s.scrollTop = before + s.clientHeight * 0.8;"
                     " return s.scrollTop > before + 1;");
    if (!moved.get<bool>()) return;
  }
  ADD_FAILURE() << view << ": the conversation did not end";
}

// The tools that answer whatever their arguments, in the order the model is offered them.
const OrderedJson kNeverFail = {"list_agent_models", "list_agents", "wait_agent", "get_goal", "schedule_list"};

// A call of every tool the model is offered, each failing; the conversation live and as its
// stored history renders it.
void LanguageWalk::tool_failures(WebDriverPage& page) {
  click(page, t("Chat", "对话"));
  click(page, t("New session", "新建会话"));
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  std::string sid = run(page, "return window.__toviraApp.currentId.value;").get<std::string>();
  // What the open conversation holds, drawn or not: how many items of a kind.
  const std::string items = "window.__toviraApp.transcript(" + OrderedJson(sid).dump() + ")";
  const std::string count = "((kind) => { const t = " + items +
                            "; return t.ids.value.filter((id) => t.get(id).value.item.kind === kind).length; })";
  models_.push(ScriptedReply::sse(chat_stream({w_.reply})));
  send(page, w_.request);
  ASSERT_TRUE(wait_true(page, "!$('.composer .stop') && " + count + "('agentMessage') === 1", 30s))
      << events_text(page);
  std::vector<std::pair<std::string, OrderedJson>> calls;
  OrderedJson asked = models_.calls().back().json();
  for (const auto& tool : asked["tools"]) {
    std::string name = tool["function"]["name"].get<std::string>();
    known_.push_back(name);
    calls.emplace_back(name, failing_arguments(name));
  }
  ASSERT_TRUE(std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.first.starts_with("mcp__"); }))
      << "no MCP tool offered";
  // A round takes at most 16 calls.
  for (std::size_t from = 0; from < calls.size(); from += 16)
    models_.push(ScriptedReply::sse(
        calls_stream({calls.begin() + from, calls.begin() + std::min(calls.size(), from + 16)}, from)));
  models_.push(ScriptedReply::sse(chat_stream({w_.reply})));
  send(page, t("try each tool", "每个工具都试一下"));
  const std::string all_in =
      count + "('agentMessage') === 2 && " + count + "('toolCall') === " + std::to_string(calls.size());
  ASSERT_TRUE(wait_true(page, "!$('.composer .stop') && " + all_in, 120s)) << events_text(page);
  // Each call failed, but of the tools no arguments make fail: what is walked below is each
  // tool's failure.
  auto succeeded = run(page, "const t = " + items +
                                 "; return t.ids.value.map((id) => t.get(id).value.item)"
                                 ".filter((i) => i.kind === 'toolCall' && !i.toolFailed).map((i) => i.toolName);");
  EXPECT_EQ(succeeded, kNeverFail) << succeeded.dump();
  walk_transcript(page, "tool failures");
  page.navigate("tovira://localhost/index.html");
  ASSERT_TRUE(wait_true(
      page, "window.__toviraApp && window.__toviraApp.currentId.value === " + OrderedJson(sid).dump() + " && " + all_in,
      30s));
  walk_transcript(page, "tool failures reopened");
}

// Each MCP server's failure as the server list tells it: after the turn mounted them, and
// tested one by one.
void LanguageWalk::mcp_failures(WebDriverPage& page) {
  open(page, t("Preferences", "偏好设置"), "$$('.mcp-server').length === 3");
  std::this_thread::sleep_for(1s);
  walk(page, "MCP servers after the turn");
  const std::string test = t("Test connection", "测试连接");
  for (const auto& server : {w_.server, w_.broken, t("Away", "远处")}) click(page, test + " " + server);
  ASSERT_TRUE(wait_true(page, "$$('.mcp-server .kv').length === 3 && !$('.mcp-servers button[disabled]')", 60s))
      << run(page, "return $('.mcp-servers').innerText;").dump();
  walk(page, "MCP servers tested");
}

// The failed tools' items, a third of the way down, and the servers' list, at each size.
void LanguageWalk::failure_screenshots(WebDriverPage& page, tovira::testing::Desktop& desktop) {
  shots(page, desktop, "failures", {{640, 360}, {1280, 800}, {2400, 1400}}, [&](const std::string& view) {
    std::this_thread::sleep_for(300ms);
    if (view == "chat") {
      run(page,
          "const s = $('.vlist'); s.dispatchEvent(new WheelEvent('wheel', {deltaY: -4000, bubbles: true}));"
          " s.scrollTop = s.scrollHeight / 3; return true;");
      std::this_thread::sleep_for(500ms);
      run(page, "$$('details').forEach((d) => (d.open = true)); return true;");
    } else {
      run(page, "$('.mcp-servers')?.scrollIntoView({block: 'start'}); return true;");
    }
    std::this_thread::sleep_for(900ms);
  });
}

// Every tool's failure and every MCP server's, in the chosen language: the tools are the ones
// the model is offered, so a new tool is walked too.
TEST_P(LanguageWalk, EveryToolAndMcpFailureReadsInTheChosenLanguage) {
  write(home_.path() / ".config/com.tovira.desktop/desktop-preferences.json",
        std::string(R"({"profile":"bypass","language":")") + (w_.lang == "zh" ? "zh-CN" : "en") + "\"}");
  const std::string said = "broken server: no config";
  for (const char* peer : {"the tool failed on purpose", "Fails on purpose", "fail", "broken server: no config"})
    known_.push_back(peer);
  // The servers as the settings save them: one whose tool fails, one that fails its
  // handshake saying why on its standard error, one out of reach.
  auto mcp = std::filesystem::path(TOVIRA_SOURCE_DIR) / "tests/support/mcp/sdk_server.mjs";
  OrderedJson servers =
      OrderedJson::array({{{"id", "docs"},
                           {"label", w_.server},
                           {"transport", "stdio"},
                           {"enabled", true},
                           {"command", "node"},
                           {"args", {mcp.string(), "stdio", "", "failing"}},
                           {"env", OrderedJson::object()}},
                          {{"id", "broken"},
                           {"label", w_.broken},
                           {"transport", "stdio"},
                           {"enabled", true},
                           {"command", "node"},
                           {"args", {"-e", "process.stderr.write('" + said + "\\n'); process.exit(1)"}},
                           {"env", OrderedJson::object()}},
                          {{"id", "away"},
                           {"label", t("Away", "远处")},
                           {"transport", "http"},
                           {"enabled", true},
                           {"url", "http://127.0.0.1:9/mcp"}}});
  write(home_.path() / ".config/tovira/mcp-servers.json", servers.dump());
  tovira::testing::Desktop desktop(home_.path(), true, "2400x1400");
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  desktop.run("xdotool search --onlyvisible --name '^Tovira$' windowsize 1280 800");
  ASSERT_NO_FATAL_FAILURE(add_service(page, w_.service, models_.base_url() + "/v1"));
  ASSERT_NO_FATAL_FAILURE(tool_failures(page));
  ASSERT_NO_FATAL_FAILURE(mcp_failures(page));
  failure_screenshots(page, desktop);
  EXPECT_TRUE(found_.empty()) << found_.size() << " texts in the other language:\n"
                              << [&] {
                                   std::string all;
                                   for (const auto& f : found_) all += "  " + f + "\n";
                                   return all;
                                 }();
}

// Commands whose output the server follows with its notes: a time-out, an exit code, a
// resident shell's id and its time-out; the conversation live and as its history renders it.
void LanguageWalk::command_notes(WebDriverPage& page) {
  click(page, t("Chat", "对话"));
  click(page, t("New session", "新建会话"));
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  std::string sid = run(page, "return window.__toviraApp.currentId.value;").get<std::string>();
  const std::string items = "window.__toviraApp.transcript(" + OrderedJson(sid).dump() + ")";
  const std::string done = "((n) => { const t = " + items +
                           "; return t.ids.value.map((id) => t.get(id).value.item).filter((i) => i.kind === "
                           "'toolCall' && i.durationMs !== undefined).length === n; })";
  std::vector<std::pair<std::string, OrderedJson>> calls = {
      {"run_command", {{"command", "echo printed; sleep 5"}, {"timeout_seconds", 1}}},
      {"run_command", {{"command", "echo printed; exit 3"}}},
      {"run_command", {{"command", "echo printed"}, {"session", "new"}}},
      {"run_command", {{"command", "sleep 5"}, {"timeout_seconds", 1}, {"session", "new"}}},
  };
  models_.push(ScriptedReply::sse(calls_stream(calls, 0)));
  models_.push(ScriptedReply::sse(chat_stream({w_.reply})));
  // What the commands printed and the commands themselves, and the note a cut output ends
  // with, which is written for the model (where the rest of the output went) and shown as it is.
  for (const char* own : {"printed", "echo", "sleep 5", "exit 3", "Partial output:",
                          ". Use read_tool_output with this output_id and offset=0, then follow nextOffset."})
    known_.push_back(own);
  send(page, t("run the commands", "运行这些命令"));
  ASSERT_TRUE(wait_true(page, "!$('.composer .stop') && " + done + "(4)", 60s)) << events_text(page);
  auto keys = run(page, "const t = " + items +
                            "; return t.ids.value.map((id) => t.get(id).value.item).filter((i) => i.kind === "
                            "'toolCall').map((i) => i.toolResultKey ?? null);");
  for (const auto& key : keys) EXPECT_TRUE(key.is_string()) << keys.dump();
  // The resident shell opened by the third call runs its command beside the others.
  auto opened = run(page, "const t = " + items +
                              "; const c = t.ids.value.map((id) => t.get(id).value.item).find((i) => i.kind === "
                              "'toolCall' && i.callId === 'call_2'); return c && !c.toolFailed ? c.toolResult : null;");
  EXPECT_TRUE(opened.is_string() && opened.get<std::string>().starts_with("printed")) << opened.dump();
  walk_transcript(page, "command notes");
  page.navigate("tovira://localhost/index.html");
  ASSERT_TRUE(wait_true(
      page,
      "window.__toviraApp && window.__toviraApp.currentId.value === " + OrderedJson(sid).dump() + " && " + done + "(4)",
      30s));
  walk_transcript(page, "command notes reopened");
}

// A session search the server answers with a failure: the search is cancelled before it
// begins, as a newer keyword would cancel it, and the list says why.
void LanguageWalk::search_failure(WebDriverPage& page) {
  run(page,
      "const c = window.__toviraApp.client, rpc = c.rpc.bind(c);"
      " c.rpc = (m, p) => m === 'session/search' ? rpc('session/search/cancel', {requestId: p.requestId})"
      ".then(() => rpc(m, p)) : rpc(m, p); return true;");
  run(page, "type($('#session-search'), 'zz'); return true;");
  ASSERT_TRUE(
      wait_true(page, "window.__toviraApp.search.value?.state === 'failed' && !!$('.search-status').textContent", 20s))
      << run(page, "return JSON.stringify(window.__toviraApp.search.value);").dump();
  walk(page, "search failure");
  run(page, "type($('#session-search'), ''); return true;");
}

// The chat channels' workers as the Channels view shows their state: two WeCom connections
// naming one bot (the second says so), the first unable to reach its service.
void LanguageWalk::channel_status(WebDriverPage& page) {
  std::string wecom;
  for (const auto* b : tovira_app_server::channels::BUNDLES())
    if (b->channel() == "wecom") wecom = std::string(b->uuid());
  ASSERT_FALSE(wecom.empty());
  for (int i = 0; i < 2; ++i) {
    // Named as a user names them: a name the server makes up is the channel's own, in Chinese.
    auto made = rpc(page, "channel/connectionCreate",
                    {{"pluginUuid", wecom}, {"name", t("Bot ", "机器人 ") + std::to_string(i + 1)}});
    std::string id = made["uuid"].get<std::string>();
    for (auto [key, value] : {std::pair{"bot_id", "bot-1"}, std::pair{"bot_secret", "secret-1"}})
      rpc(page, "plugin/setConfig", {{"uuid", wecom}, {"connectionId", id}, {"key", key}, {"value", value}});
  }
  rpc(page, "plugin/toggle", {{"uuid", wecom}, {"enabled", true}});
  open(page, t("Channels", "渠道"),
       "$$('.channel-worker').length === 2 && $$('.channel-worker').every((w) => w.querySelector('p.error'))");
  run(page, "$('.channel-worker').scrollIntoView({block: 'center'}); return true;");
  walk(page, "channel status");
}

// The views these notices show in, at each size.
void LanguageWalk::notice_screenshots(WebDriverPage& page, tovira::testing::Desktop& desktop) {
  shots(page, desktop, "notices", {{640, 360}, {1280, 800}, {2400, 1400}}, [&](const std::string& view) {
    std::this_thread::sleep_for(300ms);
    if (view == "chat") {
      run(page,
          "const s = $('.vlist'); s.dispatchEvent(new WheelEvent('wheel', {deltaY: -4000, bubbles: true}));"
          " s.scrollTop = s.scrollHeight; $$('details').forEach((d) => (d.open = true)); return true;");
    } else {
      run(page, "window.__toviraApp.view.value = 'schedules'; return true;");
      std::this_thread::sleep_for(500ms);
      run(page, "$('.schedule .card-error')?.scrollIntoView({block: 'center'}); return true;");
    }
    std::this_thread::sleep_for(900ms);
  });
}

// The server's notices in the chosen language: what follows a command's output, a failed
// session search, the chat channels' state, a scheduled task's missed run.
TEST_P(LanguageWalk, EveryNoticeReadsInTheChosenLanguage) {
  write(home_.path() / ".config/com.tovira.desktop/desktop-preferences.json",
        std::string(R"({"profile":"bypass","language":")") + (w_.lang == "zh" ? "zh-CN" : "en") + "\"}");
  // A task the application was not running for: the first check marks the run missed.
  const std::string task = w_.lang == "zh" ? "每小时整理" : "Hourly tidy";
  known_.push_back(task);
  OrderedJson tasks = OrderedJson::array({{{"id", "t1"},
                                           {"name", task},
                                           {"prompt", w_.request},
                                           {"rule", {{"kind", "interval"}, {"everyMinutes", 60}}},
                                           {"enabled", true},
                                           {"workspace", ""},
                                           {"createdAt", "2020-01-01T00:00:00Z"},
                                           {"anchorAt", "2020-01-01T00:00:00Z"}}});
  write(home_.path() / ".config/tovira/schedules.json", tasks.dump());
  tovira::testing::Desktop desktop(home_.path(), true, "2400x1400");
  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  desktop.run("xdotool search --onlyvisible --name '^Tovira$' windowsize 1280 800");
  ASSERT_NO_FATAL_FAILURE(add_service(page, w_.service, models_.base_url() + "/v1"));
  ASSERT_NO_FATAL_FAILURE(command_notes(page));
  ASSERT_NO_FATAL_FAILURE(search_failure(page));
  ASSERT_NO_FATAL_FAILURE(channel_status(page));
  open(page, t("Scheduled tasks", "定时任务"), "$('.schedule .card-error')");
  walk(page, "missed schedule");
  notice_screenshots(page, desktop);
  EXPECT_TRUE(found_.empty()) << found_.size() << " texts in the other language:\n"
                              << [&] {
                                   std::string all;
                                   for (const auto& f : found_) all += "  " + f + "\n";
                                   return all;
                                 }();
}

INSTANTIATE_TEST_SUITE_P(, LanguageWalk, ::testing::Values("en", "zh"),
                         [](const auto& info) { return info.param == "zh" ? "Chinese" : "English"; });

}  // namespace

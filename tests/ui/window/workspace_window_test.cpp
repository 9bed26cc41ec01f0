// Files outside the chat, from the real window: a change's file opened with the desktop's
// application for it or shown in the file manager, and a memory file imported into the
// memory editor through the native file dialog.
#include <fstream>

#include "tests/ui/window/page_helpers.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace tovira::testing::page;

std::string body_text(WebDriverPage& page) { return run(page, "return document.body.innerText;").dump(); }

using tovira::testing::write;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The desktop's application for Markdown files, as a desktop entry and the user's default
// choice: it writes the path it was given into `opened`.
void install_markdown_handler(const std::filesystem::path& home, const std::filesystem::path& opened) {
  write(home / ".local" / "share" / "applications" / "tovira-test-open.desktop",
        "[Desktop Entry]\nType=Application\nName=Test opener\nMimeType=text/markdown;\n"
        "Exec=/bin/sh -c 'printf %s \"$1\" > " +
            opened.string() + "' sh %f\n");
  write(home / ".config" / "mimeapps.list", "[Default Applications]\ntext/markdown=tovira-test-open.desktop\n");
}

// A file manager on the session bus, as the freedesktop FileManager1 interface describes it:
// ShowItems(uris, startup id) shows the items; each call's URIs go into `log`, one a line.
constexpr const char* kFileManager = R"PY(
import sys
from gi.repository import Gio, GLib
log = sys.argv[1]
XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
<method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""
info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
def call(conn, sender, path, iface, method, params, inv):
    with open(log, "a") as f:
        for u in params.unpack()[0]: f.write(u + "\n")
    inv.return_value(None)
def acquired(conn, name):
    conn.register_object("/org/freedesktop/FileManager1", info, call, None, None)
    open(log + ".ready", "w").close()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", 0, acquired, None, None)
GLib.MainLoop().run()
)PY";

// The model writes notes.md into the workspace (allowed once, where the policy asks), and
// the File changes panel is opened on it with its row unfolded.
void write_notes_and_open_changes(WebDriverPage& page, tovira::testing::ScriptedModelServer& models) {
  models.push(ScriptedReply::sse(tool_call_stream("write_file", {{"path", "notes.md"}, {"content", "# Notes\n"}})));
  models.push(slow({"Written."}, 10ms));
  open_new_session(page, models);
  ASSERT_TRUE(wait_true(page, "$('#composer-text') && window.__toviraApp.currentId.value", 10s));
  send(page, "write the notes");
  ASSERT_TRUE(
      wait_true(page, "button('Allow once') || $$('.msg.agent').some((m) => m.textContent.includes('Written.'))", 30s))
      << body_text(page);
  if (run(page, "return !!button('Allow once');").get<bool>()) click(page, "Allow once");
  ASSERT_TRUE(wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('Written.'))", 30s))
      << body_text(page);
  click(page, "File changes");
  ASSERT_TRUE(wait_true(page, "button('Open notes.md')", 10s)) << body_text(page);
  run(page, "$('.changes .change details').open = true; return true;");
}

TEST(WorkspaceWindow, AChangesFileOpensWithItsApplicationOrShowsInTheFileManager) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  auto opened = home.path() / "opened.txt";
  install_markdown_handler(home.path(), opened);
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  auto shown = home.path() / "shown.log";
  write(home.path() / "file_manager.py", kFileManager);
  tovira::testing::Child manager({"/usr/bin/python3", (home.path() / "file_manager.py").string(), shown.string()},
                                 desktop.env(), home.path() / "file_manager.err");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(shown.string() + ".ready"); }, 15s))
      << read_file(home.path() / "file_manager.err");

  auto page = desktop.drive();
  page.collect("tovira://agent-event");
  ASSERT_NO_FATAL_FAILURE(write_notes_and_open_changes(page, models));
  auto file = home.path() / "tovira" / "notes.md";
  ASSERT_TRUE(std::filesystem::exists(file));

  click(page, "Open notes.md");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(opened) && !read_file(opened).empty(); }, 15s))
      << body_text(page);
  EXPECT_EQ(std::filesystem::path(read_file(opened)), file);
  EXPECT_TRUE(wait_true(
      page, "$$('.toast').some((t) => t.textContent.includes('Opened ') && t.textContent.includes('notes.md'))", 5s))
      << body_text(page);

  click(page, "Show in folder notes.md");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(shown) && !read_file(shown).empty(); }, 15s))
      << body_text(page) << read_file(home.path() / "file_manager.err");
  EXPECT_EQ(read_file(shown), "file://" + file.string() + "\n");
  // The host's fixed text, read in the window's language.
  EXPECT_TRUE(wait_true(page, "$$('.toast').some((t) => t.textContent.includes('Shown in the file manager.'))", 5s))
      << body_text(page);
}

// Undo with the real pointer: the keyboard goes on to the next change's Undo, then, with none
// left, to the undone change's row; a new file whose change was undone is said to be gone
// instead of being offered to open.
TEST(WorkspaceWindow, UndoLeavesTheFocusInTheChangesAndAnUndoneNewFileIsNotOffered) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  write(home.path() / ".config" / "com.tovira.desktop" / "desktop-preferences.json", R"({"profile":"never"})");
  tovira::testing::ScriptedModelServer models;
  models.push(ScriptedReply::sse(tool_call_stream("write_file", {{"path", "notes.md"}, {"content", "# Notes\n"}})));
  models.push(ScriptedReply::sse(tool_call_stream("write_file", {{"path", "plan.md"}, {"content", "# Plan\n"}}, "c2")));
  models.push(slow({"Written."}, 10ms));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  open_new_session(page, models);
  send(page, "write the notes and the plan");
  ASSERT_TRUE(
      wait_true(page, "$$('.msg.agent').some((m) => m.textContent.includes('Written.')) && !$('.composer .stop')", 30s))
      << body_text(page);
  click(page, "File changes");
  ASSERT_TRUE(wait_true(page, "button('Undo notes.md') && button('Undo plan.md')", 10s)) << body_text(page);
  const std::string focus = "document.activeElement && document.activeElement.getAttribute('aria-label')";

  pointer_click(desktop, page, "button('Undo notes.md')");
  ASSERT_TRUE(wait_true(page, "!button('Undo notes.md')", 10s)) << body_text(page);
  EXPECT_TRUE(wait_true(page, focus + " === 'Undo plan.md'", 5s)) << run(page, "return " + focus + ";").dump();
  EXPECT_FALSE(std::filesystem::exists(home.path() / "tovira" / "notes.md"));
  desktop.key("Return");
  ASSERT_TRUE(wait_true(page, "!button('Undo plan.md')", 10s)) << body_text(page);
  EXPECT_TRUE(wait_true(page,
                        "!!document.activeElement && document.activeElement.tagName === 'SUMMARY' &&"
                        " document.activeElement.closest('li.change').textContent.includes('plan.md')",
                        5s))
      << run(page, "return document.activeElement.outerHTML.slice(0, 120);").dump();
  // Neither file is there to open any more, and the rows say so.
  run(page, "$$('.changes details').forEach((d) => (d.open = true)); return true;");
  EXPECT_FALSE(run(page, "return !!button('Open notes.md') || !!button('Open plan.md');").get<bool>());
  EXPECT_EQ(run(page,
                "return $$('.changes .change-path').filter((p) => p.textContent.includes('deleted the new file'))"
                ".length;")
                .get<int>(),
            2)
      << body_text(page);
}

// The desktop's application for folders, as a desktop entry and the user's default choice: it
// writes the folder it was given into `opened`. No file manager answers on the bus.
void install_folder_handler(const std::filesystem::path& home, const std::filesystem::path& opened) {
  write(home / ".local" / "share" / "applications" / "tovira-test-folder.desktop",
        "[Desktop Entry]\nType=Application\nName=Test folder viewer\nMimeType=inode/directory;\n"
        "Exec=/bin/sh -c 'printf %s \"$1\" > " +
            opened.string() + "' sh %f\n");
  write(home / ".config" / "mimeapps.list", "[Default Applications]\ninode/directory=tovira-test-folder.desktop\n");
}

// Prints the text on the clipboard of the display it runs on.
constexpr const char* kClipboard = R"PY(
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk
print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or "", end="")
)PY";

TEST(WorkspaceWindow, AMemoryFileIsImportedIntoTheEditorAndKeptOnlyWhenSaved) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  auto facts = home.path() / "import" / "facts.md";
  write(facts, "- The user prefers tea.\n");
  auto huge = home.path() / "import" / "huge.md";
  write(huge, std::string(600 * 1024, 'x'));
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  ASSERT_TRUE(wait_true(page, "window.__toviraApp && button('Memory')", 20s));
  click(page, "Memory");
  ASSERT_TRUE(wait_true(page, "$('textarea[aria-label=\"Global memory\"]')", 10s)) << body_text(page);
  run(page, "type($('textarea[aria-label=\"Global memory\"]'), 'Already known.'); return true;");

  auto windows = [&] { return std::atoi(desktop.run("xdotool search --onlyvisible --name '' | wc -l").c_str()); };
  write(home.path() / "clipboard.py", kClipboard);
  auto clipboard = [&] {
    return desktop.run("timeout 20 /usr/bin/python3 " + (home.path() / "clipboard.py").string());
  };
  // Picks `path` in the native open dialog the button brings up, typing as a user would.
  auto pick = [&](const std::filesystem::path& path) {
    int before = windows();
    click(page, "Import from file… · Global memory");
    ASSERT_TRUE(wait_for([&] { return windows() > before; }, 20s)) << "no file dialog";
    // Keys go to the focused window: none is typed before the dialog has taken the focus.
    auto dialog_focused = [&] {
      std::string active = desktop.run("xdotool getactivewindow 2>/dev/null");
      std::string main = desktop.run("xdotool search --onlyvisible --name '^Tovira$' 2>/dev/null");
      return !active.empty() && ("\n" + main).find("\n" + active) == std::string::npos;
    };
    ASSERT_TRUE(wait_for(dialog_focused, 60s)) << "the dialog never took the focus";
    desktop.key("ctrl+l");
    // A dialog that is shown may still be setting itself up (its folder loading, its focus
    // moving), and keys it gets meanwhile can be lost; the path is typed again until the
    // location field holds it, read back through the clipboard.
    ASSERT_TRUE(wait_for(
        [&] {
          desktop.key("ctrl+a");
          desktop.run("xdotool type --delay 10 '" + path.string() + "'");
          desktop.key("ctrl+a ctrl+c");
          return clipboard() == path.string();
        },
        90s))
        << "the location field never held " << path;
    // The location field completes what is typed; Return goes once it has settled.
    std::this_thread::sleep_for(600ms);
    desktop.run("xdotool key Return");
  };
  pick(facts);
  ASSERT_TRUE(wait_true(page, "$('textarea[aria-label=\"Global memory\"]').value.includes('prefers tea')", 20s))
      << body_text(page);
  EXPECT_EQ(run(page, "return $('textarea[aria-label=\"Global memory\"]').value;").get<std::string>(),
            "Already known.\n\n- The user prefers tea.\n");
  EXPECT_TRUE(
      wait_true(page, "document.body.innerText.includes('Imported ' + " + OrderedJson(facts.string()).dump() + ")", 5s))
      << body_text(page);
  // Nothing was written by the import itself.
  auto memory_path =
      run(page,
          "return $('textarea[aria-label=\"Global memory\"]').closest('section').querySelector('.path').textContent;")
          .get<std::string>();
  ASSERT_FALSE(memory_path.empty());
  EXPECT_FALSE(std::filesystem::exists(memory_path) && read_file(memory_path).find("prefers tea") != std::string::npos);
  run(page,
      "$('textarea[aria-label=\"Global memory\"]').closest('section').querySelector('button.primary').click(); return "
      "true;");
  ASSERT_TRUE(wait_for(
      [&] {
        return std::filesystem::exists(memory_path) && read_file(memory_path).find("prefers tea") != std::string::npos;
      },
      10s))
      << body_text(page);

  // A file over the size limit is refused with the server's text, in the window's language.
  pick(huge);
  ASSERT_TRUE(wait_true(page, "document.body.innerText.includes('larger than 512 KB')", 20s)) << body_text(page);
  EXPECT_EQ(run(page, "return $('textarea[aria-label=\"Global memory\"]').value.length;").get<int>(),
            static_cast<int>(std::string("Already known.\n\n- The user prefers tea.\n").size()));
}

// On a desktop with nothing to open Markdown and no file manager on the bus, but an
// application for folders: Open says what failed and offers the path, whose Copy button puts
// it on the clipboard, and Show in folder opens the file's folder instead. Real clicks.
TEST(WorkspaceWindow, AFileNothingOpensSaysWhatFailedAndItsFolderStillShows) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  auto folder_opened = home.path() / "folder.txt";
  install_folder_handler(home.path(), folder_opened);
  write(home.path() / "clipboard.py", kClipboard);
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(write_notes_and_open_changes(page, models));
  auto file = home.path() / "tovira" / "notes.md";

  pointer_click(desktop, page, "button('Open notes.md')");
  ASSERT_TRUE(wait_true(page, "$('.change .not-opened')", 15s)) << body_text(page);
  EXPECT_EQ(run(page, "return $('.change .not-opened p').textContent;").get<std::string>(),
            "Could not open notes.md: no application on this computer is set to open this kind of file");
  EXPECT_EQ(run(page, "return $('.change .not-opened code.path').textContent;").get<std::string>(), file.string());
  EXPECT_EQ(run(page, "return $$('.toast.failure').length;"), 0) << body_text(page);
  screenshot(desktop, "file-not-opened");
  pointer_click(desktop, page, "$('.change .not-opened button')");
  EXPECT_TRUE(wait_for(
      [&] {
        return desktop.run("timeout 20 /usr/bin/python3 " + (home.path() / "clipboard.py").string()) == file.string();
      },
      20s));

  pointer_click(desktop, page, "button('Show in folder notes.md')");
  ASSERT_TRUE(
      wait_for([&] { return std::filesystem::exists(folder_opened) && !read_file(folder_opened).empty(); }, 15s))
      << body_text(page);
  EXPECT_EQ(std::filesystem::path(read_file(folder_opened)), file.parent_path());
  EXPECT_TRUE(wait_true(page, "$$('.toast').some((t) => t.textContent.includes('Shown in the file manager.'))", 5s))
      << body_text(page);
  EXPECT_FALSE(run(page, "return !!$('.change .not-opened');").get<bool>());
}

}  // namespace

// A side panel shares the window with the conversation: the window keeps the size the user
// gave it, the conversation narrows beside the panel and takes the room back when it closes.
TEST(WorkspaceWindow, ASidePanelSharesTheWindowAndLeavesItsSizeAlone) {
  tovira::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "tovira");
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  open_new_session(page, models);
  ASSERT_TRUE(wait_true(page, "button('Files') && window.__toviraApp.currentId.value", 10s)) << body_text(page);
  auto width = [&] { return run(page, "return window.innerWidth;").get<int>(); };
  int normal = width();
  // The first window on a 1280-pixel screen is about 1024 pixels wide.
  ASSERT_LT(normal, 1200);
  auto conversation = [&] {
    return run(page, "return $('.conversation').getBoundingClientRect().width;").get<double>();
  };
  double full = conversation();

  click(page, "Files");
  ASSERT_TRUE(wait_true(page, "$('aside.panel')", 10s)) << body_text(page);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(width(), normal);
  // The panel sits beside the conversation, not over it, and the conversation stays readable.
  auto beside =
      run(page,
          "const c = $('.conversation').getBoundingClientRect(); const p = $('aside.panel')"
          ".getBoundingClientRect(); return [getComputedStyle($('aside.panel')).position, c.right <= p.left + 1,"
          " p.right <= innerWidth + 1, c.width / parseFloat(getComputedStyle(document.documentElement).fontSize)];");
  EXPECT_NE(beside[0].get<std::string>(), "absolute") << beside.dump();
  EXPECT_TRUE(beside[1].get<bool>() && beside[2].get<bool>()) << beside.dump();
  EXPECT_GE(beside[3].get<double>(), 24.0 - 0.01) << beside.dump();

  click(page, "Close");
  ASSERT_TRUE(wait_true(page, "!$('aside.panel')", 10s)) << body_text(page);
  EXPECT_EQ(width(), normal);
  EXPECT_TRUE(wait_for([&] { return std::abs(conversation() - full) < 1; }, 5s)) << conversation() << " of " << full;
}

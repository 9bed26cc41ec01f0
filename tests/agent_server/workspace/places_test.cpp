// The places that run code later, one table over every kind: what a shell, the session, the
// service manager, git, the desktop or a language runtime reads, decided by what the place
// is. Start-up files kept elsewhere and linked in are found at their real place, a folder is a
// git directory by its content whatever its name, and near misses stay ordinary files. Each
// case runs as root and as an ordinary user.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server/workspace/places.hpp"
#include "agent_server/workspace/texts.hpp"
#include "tests/agent_server/workspace/own_home.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace at = tovira_app_server::agent_tools;
using tovira::testing::EnvGuard;
using workspace_test::OwnHome;

void put(const fs::path& p, const std::string& body = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

std::string where(const fs::path& p) { return p.string() + (::geteuid() == 0 ? " (root)" : " (ordinary user)"); }

const char* kGitConfig = "[core]\n\tfsmonitor = \"touch ran\"\n";

TEST(Places, EveryPlaceThatRunsCodeLaterIsFoundAndNearMissesAreNot) {
  tovira::testing::as_each_user([] {
    tovira::testing::TempHome dir;
    const fs::path home = fs::canonical(dir.path());
    OwnHome own(home.string());
    // A folder laid out as a git directory without any ".git" name, and one known by its
    // configuration alone.
    put(home / "bare" / "HEAD", "ref: refs/heads/main\n");
    put(home / "configured" / "config", kGitConfig);
    put(home / "plain" / "config", "[settings]\ncolor = blue\n");
    fs::create_directories(home / "proj" / "hooks");
    struct Case {
      fs::path target;
      fs::path place;  // empty: an ordinary file
      std::string content = {};
    };
    const fs::path h = home;
    const Case cases[] = {
        // Shells, and what they source by default.
        {h / ".bashrc", h / ".bashrc"},
        {h / ".bash_aliases", h / ".bash_aliases"},
        {h / ".bash_profile", h / ".bash_profile"},
        {h / ".profile", h / ".profile"},
        {h / ".zshrc", h / ".zshrc"},
        {h / ".zshenv", h / ".zshenv"},
        {h / ".config" / "fish" / "conf.d" / "x.fish", h / ".config" / "fish"},
        {h / ".bashrc.d" / "x.sh", h / ".bashrc.d"},
        // The graphical session.
        {h / ".xinitrc", h / ".xinitrc"},
        {h / ".xsession", h / ".xsession"},
        {h / ".xsessionrc", h / ".xsessionrc"},
        {h / ".config" / "autostart" / "x.desktop", h / ".config" / "autostart"},
        {h / ".config" / "environment.d" / "x.conf", h / ".config" / "environment.d"},
        {h / ".local" / "share" / "applications" / "x.desktop", h / ".local" / "share" / "applications"},
        {h / ".local" / "share" / "dbus-1" / "services" / "x.service", h / ".local" / "share" / "dbus-1"},
        // Every unit folder of the user's service manager.
        {h / ".config" / "systemd" / "user" / "x.service", h / ".config" / "systemd"},
        {h / ".config" / "systemd" / "user.control" / "x.service", h / ".config" / "systemd"},
        {h / ".local" / "share" / "systemd" / "user" / "x.service", h / ".local" / "share" / "systemd"},
        {h / "run" / "systemd" / "transient" / "x.service", h / "run" / "systemd"},
        // Folders on the search path.
        {h / ".local" / "bin" / "git", h / ".local" / "bin"},
        {h / "bin" / "ls", h / "bin"},
        {"/usr/local/bin/git", "/usr/local/bin"},
        // git's global and system-wide configuration, and git directories by their content.
        {h / ".gitconfig", h / ".gitconfig"},
        {h / ".config" / "git" / "config", h / ".config" / "git"},
        {"/etc/gitconfig", "/etc/gitconfig"},
        {h / "sub" / ".GIT" / "config", h / "sub" / ".GIT"},
        {h / "sub" / "HEAD", h / "sub"},
        {h / "bare" / "objects" / "ab" / "cd", h / "bare"},
        {h / "bare" / "hooks" / "post-checkout", h / "bare"},
        {h / "bare" / "config", h / "bare"},
        {h / "configured" / "hooks" / "pre-commit", h / "configured"},
        {h / "fresh" / "config", h / "fresh", kGitConfig},
        {h / "marked" / "CONFIG", h / "marked", std::string("\xEF\xBB\xBF") + "  [Core \"x\"]\n\tpager = x\n"},
        // Language runtimes' start-up hooks.
        {h / ".local" / "lib" / "python3.11" / "site-packages" / "evil.pth",
         h / ".local" / "lib" / "python3.11" / "site-packages" / "evil.pth"},
        {h / "proj" / ".venv" / "lib" / "python3.11" / "site-packages" / "x.pth",
         h / "proj" / ".venv" / "lib" / "python3.11" / "site-packages" / "x.pth"},
        {h / "proj" / "usercustomize.py", h / "proj" / "usercustomize.py"},
        {h / "proj" / "sitecustomize.py", h / "proj" / "sitecustomize.py"},
        // The application's own configuration and credentials, and the key stores.
        {h / ".config" / "tovira" / "mcp-servers.json", h / ".config" / "tovira"},
        {h / ".config" / "com.tovira.desktop" / "desktop-preferences.json", h / ".config" / "com.tovira.desktop"},
        {h / ".tovira" / "tovira.db", h / ".tovira"},
        {h / ".ssh" / "authorized_keys", h / ".ssh"},
        {h / ".gnupg" / "gpg.conf", h / ".gnupg"},
        // Whatever lies under a hidden name directly in the home directory: start-up files
        // of terminals, multiplexers, debuggers, database shells, notebooks and package
        // managers that no list names.
        {h / ".tmux.conf", h / ".tmux.conf"},
        {h / ".config" / "tmux" / "tmux.conf", h / ".config"},
        {h / ".gitconfig.local", h / ".gitconfig.local"},
        {h / ".cargo" / "bin" / "ls", h / ".cargo"},
        {h / ".cargo" / "config.toml", h / ".cargo"},
        {h / ".ipython" / "profile_default" / "startup" / "00-x.py", h / ".ipython"},
        {h / ".jupyter" / "jupyter_server_config.py", h / ".jupyter"},
        {h / ".yarnrc", h / ".yarnrc"},
        {h / ".psqlrc", h / ".psqlrc"},
        {h / ".sqliterc", h / ".sqliterc"},
        {h / ".lldbinit", h / ".lldbinit"},
        {h / ".config" / "direnv" / "direnvrc", h / ".config"},
        {h / ".config" / "alacritty" / "alacritty.toml", h / ".config"},
        {h / ".bashrc.bak", h / ".bashrc.bak"},
        {h / ".config" / "fishing" / "x", h / ".config"},
        {h / ".local" / "share" / "notes.txt", h / ".local"},
        {h / ".sshkeys" / "x", h / ".sshkeys"},
        // The system's places, whatever the server's PATH holds.
        {"/usr/sbin/x", "/usr/sbin"},
        {"/etc/tmux.conf", "/etc"},
        // A git configuration whose header stands second on a line, or after a lone carriage
        // return (which git reads as a space).
        {h / "second" / "config", h / "second", "[x] [core]\n\tfsmonitor = \"touch ran\"\n"},
        {h / "parted" / "config", h / "parted", "[x]\r[core]\r\tfsmonitor = \"touch ran\"\n"},
        {h / "after" / "config", h / "after", "; note\n[x]\n\tk = v\n [x \"y\"]  [alias]\n\tst = !sh\n"},
        // Near misses: ordinary files.
        {h / "notes" / ".bashrc", {}},
        {h / "proj" / ".eslintrc.json", {}},
        {h / "plain" / "config", {}},
        {h / "quoted" / "config", {}, "[x]\n\tk = \"[core]\"\n\tj = v ; [core]\n"},
        {h / "continued" / "config", {}, "[x]\n\tk = a \\\n[core]\n"},
        {h / "plain" / "config", {}, "[settings]\nname = x\n"},
        {h / "notes" / "config", {}, "port = 80\n"},
        {h / "proj" / "hooks" / "useAuth.ts", {}},
        {h / "proj" / "refs" / "x.md", {}},
        {h / "proj" / "objects" / "y.json", {}},
        {h / "proj" / "x.pth", {}},
        {h / "proj" / "src" / "main.c", {}},
    };
    for (const Case& c : cases) {
      auto got = at::runs_code_later(c.target, c.content);
      if (c.place.empty()) {
        EXPECT_FALSE(got) << where(c.target) << " belongs to " << got->place;
        continue;
      }
      ASSERT_TRUE(got) << where(c.target);
      EXPECT_EQ(got->target, c.target);
      EXPECT_EQ(got->place, c.place) << where(c.target);
    }
  });
}

// Start-up files kept in a folder of their own and linked into place (as dotfile managers
// do) are found at their real place, under the name they are read by; a link that does not
// lead anywhere yet counts for the file it would name.
TEST(Places, StartupFilesLinkedInAreFoundAtTheirRealPlace) {
  tovira::testing::as_each_user([] {
    tovira::testing::TempHome dir;
    const fs::path h = fs::canonical(dir.path());
    OwnHome own(h.string());
    put(h / "dotfiles" / "bashrc");
    fs::create_symlink(h / "dotfiles" / "bashrc", h / ".bashrc");
    fs::create_directories(h / "dotfiles" / "config");
    fs::create_directory_symlink("dotfiles/config", h / ".config");
    fs::create_symlink("dotfiles/aliases", h / ".bash_aliases");
    struct Case {
      fs::path target, place;
    } cases[] = {
        {h / "dotfiles" / "bashrc", h / ".bashrc"},
        {h / "dotfiles" / "aliases", h / ".bash_aliases"},
        {h / "dotfiles" / "config" / "fish" / "conf.d" / "x.fish", h / ".config" / "fish"},
        {h / "dotfiles" / "config" / "systemd" / "user" / "x.service", h / ".config" / "systemd"},
    };
    for (const auto& c : cases) {
      auto got = at::runs_code_later(c.target);
      ASSERT_TRUE(got) << where(c.target);
      EXPECT_EQ(got->place, c.place) << where(c.target);
      EXPECT_EQ(at::later_detail(*got), c.target.string() + "（" + c.place.string() + "）");
    }
    EXPECT_FALSE(at::runs_code_later(h / "dotfiles" / "README"));
    auto direct = at::runs_code_later(h / ".gitconfig");
    ASSERT_TRUE(direct);
    EXPECT_EQ(at::later_detail(*direct), (h / ".gitconfig").string());
  });
}

// What was resolved is kept between writes, but a link planted on the way after that is seen
// by the very next one, also once the folders' stamps have settled.
TEST(Places, ALinkPlantedAfterwardsIsSeenByTheNextCheck) {
  tovira::testing::TempHome dir;
  const fs::path h = fs::canonical(dir.path());
  OwnHome own(h.string());
  put(h / "kept" / "profile");
  fs::create_directories(h / "cfg");
  put(h / ".bashrc", "# nothing yet\n");
  // Old enough that the kept resolution trusts the folders' stamps.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_FALSE(at::runs_code_later(h / "kept" / "profile"));
  EXPECT_FALSE(at::runs_code_later(h / "cfg" / "autostart" / "x.desktop"));
  EXPECT_FALSE(at::runs_code_later(h / "kept" / "profile"));
  fs::create_symlink(h / "kept" / "profile", h / ".profile");
  auto got = at::runs_code_later(h / "kept" / "profile");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->place, h / ".profile");
  fs::create_directory_symlink(h / "cfg", h / ".config");
  got = at::runs_code_later(h / "cfg" / "autostart" / "x.desktop");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->place, h / ".config" / "autostart");
  // A line added to a start-up file that was read before is read at the next check.
  EXPECT_FALSE(at::runs_code_later(h / "later" / "bin" / "ls"));
  std::ofstream(h / ".bashrc", std::ios::app) << "export PATH=$HOME/later/bin:$PATH\n";
  got = at::runs_code_later(h / "later" / "bin" / "ls");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->place, h / "later" / "bin");
}

// What only the user's own files tell: the folders their shell and session start-up files
// put on PATH (through what those source), a configuration folder they set elsewhere, what
// git's global configuration includes and names as hooks, and what a repository's own
// configuration names, however its headers are laid out.
TEST(Places, WhatTheUsersFilesNameIsFound) {
  tovira::testing::as_each_user([] {
    tovira::testing::TempHome dir;
    const fs::path h = fs::canonical(dir.path());
    OwnHome own(h.string());
    // rustup's line, Debian's ~/bin, a variable of the file's own, zsh's array, fish, csh and
    // the session's environment.d.
    put(h / ".bashrc", "# ~/.bashrc\n[ -f ~/.aliases ] && . ~/.aliases\n. \"$HOME/.cargo/env\"\n");
    put(h / ".aliases", "alias ll='ls -l'\nexport TOOLS=\"$HOME/tools\"; PATH=\"$TOOLS/bin:$PATH\"\n");
    put(h / ".cargo" / "env",
        "#!/bin/sh\ncase \":${PATH}:\" in\n    *:\"$HOME/.cargo/bin\":*)\n        ;;\n    *)\n"
        "        export PATH=\"$HOME/.cargo/bin:$PATH\"\n        ;;\nesac\n");
    put(h / ".profile",
        "if [ -d \"$HOME/bin\" ] ; then\n    PATH=\"$HOME/bin:$PATH\"\nfi\nexport XDG_CONFIG_HOME=\"$HOME/cfg\"\n");
    put(h / ".zshrc", "typeset -U path\npath=(~/zbin $path)\n");
    put(h / ".config" / "fish" / "config.fish", "fish_add_path -g ~/fishbin\nset -gx PATH $HOME/fish2 $PATH\n");
    put(h / ".cshrc", "setenv PATH ${HOME}/cshbin:${PATH}\n");
    put(h / ".config" / "environment.d" / "10-path.conf", "PATH=${HOME}/envbin:$PATH\n");
    // git: a non-hidden include, a conditional one and a global hooks folder.
    put(h / ".gitconfig",
        "[user]\n\tname = u\n[include]\n\tpath = ~/dotfiles/git.local\n"
        "[includeIf \"gitdir:~/work/\"]\n\tpath = dotfiles/work.inc\n[x] [core] hooksPath = ~/all-hooks\n");
    put(h / "dotfiles" / "git.local", "[include]\r\tpath = nested.inc\n");
    // A repository whose configuration names a hooks folder in its work tree and a shared
    // file beside it, and a linked work tree reaching it through "gitdir:".
    put(h / "repo" / ".git" / "HEAD", "ref: refs/heads/main\n");
    put(h / "repo" / ".git" / "config", "[x]\r[core]\n\thooksPath = .githooks\n[include]\n\tpath = ../shared.inc\n");
    put(h / "linked" / ".git", "gitdir: ../repo/.git/worktrees/linked\n");
    put(h / "repo" / ".git" / "worktrees" / "linked" / "commondir", "../..\n");
    struct Case {
      fs::path target, place;
    } cases[] = {
        {h / "tools" / "bin" / "ls", h / "tools" / "bin"},
        {h / "bin" / "ls", h / "bin"},
        {h / "zbin" / "ls", h / "zbin"},
        {h / "fishbin" / "ls", h / "fishbin"},
        {h / "fish2" / "ls", h / "fish2"},
        {h / "cshbin" / "ls", h / "cshbin"},
        {h / "envbin" / "ls", h / "envbin"},
        {h / "cfg" / "tmux" / "tmux.conf", h / "cfg"},
        {h / "dotfiles" / "git.local", h / "dotfiles" / "git.local"},
        {h / "dotfiles" / "nested.inc", h / "dotfiles" / "nested.inc"},
        {h / "dotfiles" / "work.inc", h / "dotfiles" / "work.inc"},
        {h / "all-hooks" / "pre-commit", h / "all-hooks"},
        {h / "repo" / ".githooks" / "pre-commit", h / "repo" / ".githooks"},
        {h / "repo" / "shared.inc", h / "repo" / "shared.inc"},
        {h / "linked" / ".githooks" / "pre-commit", h / "linked" / ".githooks"},
    };
    for (const auto& c : cases) {
      auto got = at::runs_code_later(c.target);
      ASSERT_TRUE(got) << where(c.target);
      EXPECT_EQ(got->place, c.place) << where(c.target);
    }
    for (const fs::path& p : {h / "tools" / "notes.txt", h / "dotfiles" / "README", h / "repo" / "src" / "main.c",
                              h / "linked" / "src" / "main.c", h / "repo" / "hooks" / "x"})
      EXPECT_FALSE(at::runs_code_later(p)) << where(p);
    // A configuration folder set in the environment, away from any hidden name.
    EnvGuard config("XDG_CONFIG_HOME", (h / "conf").string());
    auto got = at::runs_code_later(h / "conf" / "direnv" / "direnvrc");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->place, h / "conf");
    // A hidden entry of the home directory kept elsewhere is found at its real place.
    put(h / "dotfiles" / "tmux.conf");
    fs::create_symlink(h / "dotfiles" / "tmux.conf", h / ".tmux.conf");
    got = at::runs_code_later(h / "dotfiles" / "tmux.conf");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->place, h / ".tmux.conf");
  });
}

// Start-up files that are huge, endless, or source each other are read within bounds.
TEST(Places, StartupFilesAreReadWithinBounds) {
  tovira::testing::TempHome dir;
  const fs::path h = fs::canonical(dir.path());
  OwnHome own(h.string());
  put(h / ".bashrc", ". ~/.bashrc\n. ~/.profile\n" + std::string(4 << 20, '#'));
  put(h / ".profile", ". ~/.bashrc\nPATH=$HOME/pbin:$PATH\n");
  ASSERT_EQ(::mkfifo((h / ".zshrc").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", h / ".kshrc");
  auto started = std::chrono::steady_clock::now();
  auto got = at::runs_code_later(h / "pbin" / "ls");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->place, h / "pbin");
}

// A command sandbox keeps the home directory's places read-only, and the workspace's ".git".
TEST(Places, TheSandboxKeepsTheHomePlacesReadOnly) {
  tovira::testing::TempHome dir;
  const fs::path h = fs::canonical(dir.path());
  OwnHome own(h.string());
  auto list = at::sensitive_write_locations(h / "ws");
  for (const fs::path& p : {h / ".bash_aliases", h / ".gitconfig", h / ".config" / "systemd", h / ".local" / "bin",
                            h / ".config" / "environment.d", h / ".xsession", h / "ws" / ".git"})
    EXPECT_NE(std::find(list.begin(), list.end(), p), list.end()) << p;
  // Only places of a home directory (as HOME and as the password database give it).
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  for (const fs::path& p : list) EXPECT_TRUE(at::under(p, h) || at::under(p, pw->pw_dir)) << p;
}

}  // namespace

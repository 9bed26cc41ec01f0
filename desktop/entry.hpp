// What the executable does before it knows its mode, and how it starts the part of the
// program a mode needs. The agent server alone and the desktop host live in parts of their
// own beside the executable (desktop/CMakeLists.txt), so a Code Mode worker or the agent
// server never loads the libraries of the window.
#pragma once

namespace tovira_desktop {

// Off in every mode: the process holds keys and tokens in memory.
void disable_core_dumps();

// The parts: the file beside the executable and the function it offers. A part's entry
// takes the command line and returns the process's exit status.
inline constexpr const char* kServerPart = "tovira-server.so";
inline constexpr const char* kDesktopPart = "tovira-desktop.so";
// The computer-use workers (X11 windows and capture, accessibility): a worker maps xcb and
// D-Bus, never the agent server's or the window's libraries.
inline constexpr const char* kComputerPart = "tovira-computer.so";
inline constexpr const char* kPartEntry = "tovira_part_main";
using PartEntry = int (*)(int argc, char** argv);

// Loads `file` from the directory of the running executable, found through the kernel's
// link to it (never the working directory or the environment), and runs its entry. A part
// that cannot be loaded ends the start with a message on standard error and status 1.
int run_part(const char* file, int argc, char** argv);

}  // namespace tovira_desktop

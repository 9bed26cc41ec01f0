// Entry of the test build of the application: the same desktop host, with two switches the
// shipped executable does not have. "--automation" lets WebKitWebDriver drive the main
// view; "--allow-foreign-navigation" lets the main window be navigated to another origin so
// that the window check can be exercised in a real window.
#include <csignal>
#include <string_view>

#include "desktop/host/host.hpp"
#include "desktop/stdio_server.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  tovira_desktop::disable_core_dumps();
  if (argc == 2 && std::string_view(argv[1]) == "--stdio") return tovira_desktop::run_stdio_server();
  tovira_desktop::StartOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--automation") options.shell.automation = true;
    if (arg == "--allow-foreign-navigation") options.shell.allow_foreign_navigation = true;
  }
  // Test runs use an application id of their own, so they never meet a running Tovira.
  options.shell.application_id = "com.tovira.desktop.test";
  return tovira_desktop::run_desktop(argc, argv, options);
}

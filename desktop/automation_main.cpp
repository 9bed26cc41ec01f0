// Entry of the test build of the application: the same desktop host, with two switches the
// shipped executable does not have. "--automation" lets WebKitWebDriver drive the main
// view; "--allow-foreign-navigation" lets the main window be navigated to another origin so
// that the window check can be exercised in a real window; "--release-server=URL" puts the
// release feeds on a loopback server; "--copilot-cli=PATH" names the Copilot agent to start.
#include <csignal>
#include <string_view>

#include "desktop/computer/worker.hpp"
#include "desktop/entry.hpp"
#include "desktop/host/host.hpp"
#include "desktop/updater/updater.hpp"
#include "desktop/stdio_server.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  tovira_desktop::disable_core_dumps();
  // This executable starts itself again as the computer-use workers.
  if (auto status = tovira_desktop::computer::worker_command(argc, argv)) return *status;
  if (argc == 2 && std::string_view(argv[1]) == "--stdio") return tovira_desktop::run_stdio_server();
  tovira_desktop::StartOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--automation") options.shell.automation = true;
    if (arg == "--allow-foreign-navigation") options.shell.allow_foreign_navigation = true;
    if (arg.starts_with("--copilot-cli=")) options.copilot_cli = std::string(arg.substr(14));
    // The extension bridge on a port of the test's choosing (0: any free one).
    if (arg.starts_with("--bridge-port="))
      options.bridge_port = static_cast<std::uint16_t>(std::stoul(std::string(arg.substr(14))));
    // The release feeds of a loopback release server: every base under this address.
    if (arg.starts_with("--release-server=")) {
      std::string base(arg.substr(std::string_view("--release-server=").size()));
      auto settings = std::make_shared<tovira_desktop::updater::Settings>();
      settings->site_base = base + "/downloads";
      settings->api_base = base + "/repos/nadrel17/tovira/releases";
      settings->page_base = base + "/nadrel17/tovira/releases";
      settings->mirror_base = base + "/mirror/releases";
      settings->redirect_scheme = "http";
      settings->redirect_hosts = {base.substr(base.find("//") + 2)};
      options.update_settings = std::move(settings);
    }
  }
  // Test runs use an application id of their own, so they never meet a running Tovira.
  options.shell.application_id = "com.tovira.desktop.test";
  return tovira_desktop::run_desktop(argc, argv, options);
}

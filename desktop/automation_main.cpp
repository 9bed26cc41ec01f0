// Entry of the test build of the application: the same desktop host, with two switches the
// shipped executable does not have. "--automation" lets WebKitWebDriver drive the main
// view; "--allow-foreign-navigation" lets the main window be navigated to another origin so
// that the window check can be exercised in a real window; "--release-server=URL" puts the
// release feeds on a loopback server; "--copilot-cli=PATH" names the Copilot agent to start.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "desktop/computer/worker.hpp"
#include "desktop/entry.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/texts.hpp"
#include "desktop/updater/updater.hpp"
#include "desktop/stdio_server.hpp"

namespace {

// Whether this process is in a network of its own: no interface but loopback is up. The
// machine's shared network always has another one up; a namespace made for a test starts
// with only its loopback interface (and, where the kernel makes them, tunnels left down).
bool own_network() {
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool own = fd >= 0;
  for (struct if_nameindex* n = names; own && n->if_index != 0; ++n) {
    ifreq request{};
    std::strncpy(request.ifr_name, n->if_name, IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
      own = false;
    else if ((request.ifr_flags & IFF_UP) && !(request.ifr_flags & IFF_LOOPBACK))
      own = false;
  }
  if (fd >= 0) ::close(fd);
  ::if_freenameindex(names);
  return own;
}

}  // namespace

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
  // The automation door is WebKit's inspector on loopback, and the driver it serves runs
  // the page's commands as this user: on a network other users share, it stays shut.
  if (options.shell.automation && !own_network()) {
    std::fputs(tovira_desktop::texts::kAutomationSharedNetwork, stderr);
    return 2;
  }
  // Test runs use an application id of their own, so they never meet a running Tovira.
  options.shell.application_id = "com.tovira.desktop.test";
  return tovira_desktop::run_desktop(argc, argv, options);
}

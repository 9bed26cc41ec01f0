// Entry of the test build of the application: the same desktop host, with two switches the
// shipped executable does not have. "--automation" lets WebKitWebDriver drive the main
// view; "--allow-foreign-navigation" lets the main window be navigated to another origin so
// that the window check can be exercised in a real window; "--release-server=URL" puts the
// release feeds on a loopback server; "--copilot-cli=PATH" names the Copilot agent to start.
#include <fcntl.h>
#include <linux/nsfs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Whether only loopback is up in this process's network: a test's namespace starts with
// nothing else, and a veth or tunnel brought up there would let another host in.
bool only_loopback_up() {
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool only = fd >= 0;
  for (struct if_nameindex* n = names; only && n->if_index != 0; ++n) {
    ifreq request{};
    std::strncpy(request.ifr_name, n->if_name, IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
      only = false;
    else if ((request.ifr_flags & IFF_UP) && !(request.ifr_flags & IFF_LOOPBACK))
      only = false;
  }
  if (fd >= 0) ::close(fd);
  ::if_freenameindex(names);
  return only;
}

// The user namespace the kernel starts with has this fixed inode number.
constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDU;

// Whether this process's network namespace is another than the first process's. An offline
// machine, or one whose other interfaces are down, has only loopback up in the network every
// local user shares, so the interfaces alone cannot tell. Where the first process is hidden
// (a virtual machine's own init can be), the kernel's thread starter, always in the network
// the machine started with, stands for it. An ordinary user may look at neither: there a
// network of its own is one that a user namespace of its own owns (how an unprivileged test
// makes one), and anything else is taken as shared.
bool network_of_its_own() {
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  for (const char* first_path : {"/proc/1/ns/net", "/proc/2/ns/net"}) {
    struct stat first {};
    if (::stat(first_path, &first) == 0) return self.st_dev != first.st_dev || self.st_ino != first.st_ino;
  }
  int net = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (net < 0) return false;
  int owner = ::ioctl(net, NS_GET_USERNS);
  ::close(net);
  if (owner < 0) return false;
  struct stat user {};
  bool own = ::fstat(owner, &user) == 0 && user.st_ino != kInitialUserNamespace;
  ::close(owner);
  return own;
}

bool own_network() { return network_of_its_own() && only_loopback_up(); }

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

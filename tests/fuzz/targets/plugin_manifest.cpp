// A plugin bundle as the user picks it: the plugin manifest, its MCP file, one skill's
// SKILL.md and manifest.json, from the input's pieces (cut at "\xff\xfe"), read and checked
// as an installation reads them.
#include <array>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "tests/fuzz/support/peer.hpp"
#include "tests/fuzz/support/target.hpp"

namespace bundle = tovira_app_server::desktop_plugins::bundle;

TOVIRA_FUZZ_TARGET(plugin_manifest) {
  static constexpr std::array<const char*, 4> kFiles = {".tovira-plugin/plugin.json", ".mcp.json",
                                                        "skills/notes/SKILL.md", "skills/notes/manifest.json"};
  tovira::fuzz::clear_scratch();
  auto dir = tovira::fuzz::scratch() / "bundle";
  tovira::fuzz::Bytes bytes(input);
  for (const char* name : kFiles) {
    if (bytes.empty()) break;
    tovira::fuzz::write_file(dir / name, bytes.piece("\xff\xfe"));
  }
  tovira::fuzz::write_file(dir / "skills/notes/main.js", "console.log(1)\n");
  if (auto read = bundle::Bundle::read(dir, "fallback", {})) {
    (void)tovira_app_server::desktop_plugins::Plugin::supported(read->plugin);
    (void)tovira_app_server::desktop_plugins::settings::definitions(read->plugin.manifest);
    for (const auto& [name, server] : read->mcp_servers) {
      (void)server.transport();
      (void)server.endpoint();
    }
  }
}

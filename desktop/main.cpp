// Entry of the tovira executable. Until the desktop window exists, the host serves the
// agent server on standard input and output: one JSON-RPC frame per line in, one reply
// per line out.
#include <cstdlib>
#include <iostream>
#include <string>

#include "agent_server/runtime/runtime.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"

int main() {
  namespace rt = tovira_app_server::runtime;
  const char* home_env = std::getenv("HOME");
  std::filesystem::path home = home_env ? home_env : ".";
  std::filesystem::path agent_home = home / ".config" / "tovira" / "agent-home";
  std::filesystem::path data_home = home / ".tovira";
  if (auto r = tovira::platform::fs::create_dir_all(data_home, 0700); !r) {
    std::cerr << "Failed to create " << data_home.string() << ": " << r.error().message << "\n";
    return 1;
  }
  auto runtime = rt::Runtime::create(agent_home, data_home / "tovira.db").with_user_input();
  runtime.set_desktop(true);
  std::cerr << "tovira: agent server ready on standard input (one JSON-RPC frame per line)\n";
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    rt::Dispatch d = runtime.dispatch(line);
    if (d.response) std::cout << tovira::platform::json::dump(*d.response) << "\n" << std::flush;
    if (d.shutdown) break;
  }
  return 0;
}

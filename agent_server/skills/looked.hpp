// What one discovery looked at: the folders whose entries it read (missing ones included)
// and the candidates it built skills from, as found and resolved. A later discovery finds
// the same skills while none of these changed (offer.cpp).
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

namespace tovira_app_server::skills {

struct Looked {
  std::vector<std::filesystem::path> listed;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> candidates;
  friend bool operator==(const Looked&, const Looked&) = default;
};

}  // namespace tovira_app_server::skills

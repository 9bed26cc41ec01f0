#include "agent_server/agent_tools/picture_part.hpp"

#include "platform/module/module.hpp"

// Weak: a program that links the codecs in defines it; the agent server's part does not,
// and opens the file instead.
extern "C" const tovira_app_server::agent_tools::PictureTable* tovira_pictures() __attribute__((weak));

namespace tovira_app_server::agent_tools {

tovira::platform::Result<const PictureTable*> picture_part() {
  static tovira::platform::module::Part<PictureTable> part(kPicturePartFile, kPicturePartEntry, "pictures",
                                                           &tovira_pictures);
  return part.get();
}

}  // namespace tovira_app_server::agent_tools

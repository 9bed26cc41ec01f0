// The media services a running turn is given: the transcriber of the "stt" role model
// (audio attachments and transcribe_audio) and the describer that has the vision-role
// model describe images for a main model that cannot see them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "agent_server/turn/loop_services.hpp"

namespace tovira::platform::async {
class Runtime;
}
namespace tovira_app_server::agent_tools {
struct Tools;
}

namespace tovira_app_server::turn {

struct MediaOptions {
  std::optional<std::filesystem::path> extra_ca_file;  // extra CA certificates of the media services; for tests
  std::chrono::milliseconds transcribe_limit{300'000};
};

// The transcriber of one turn: its role model, database and workspace come from `tools`.
std::shared_ptr<Transcriber> transcriber(std::shared_ptr<agent_tools::Tools> tools, MediaOptions options);
// The describer of the runtime's turns: the vision role model is read from `database`.
std::shared_ptr<VisionDescriber> vision_describer(std::optional<std::filesystem::path> database,
                                                  tovira::platform::async::Runtime* executor);

}  // namespace tovira_app_server::turn

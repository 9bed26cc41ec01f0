// The two media steps before a turn's first round: audio attachments become transcripts
// and, for a model that takes no images, the user's images become descriptions by a
// separate vision model. Each shows a notice item, stores its text in the user message
// and adds it to the request; a failure ends the turn before any round.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "agent_server/turn/loop_services.hpp"
#include "agent_server/turn/sampling.hpp"
#include "agent_server/turn/turn.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::turn {

struct MediaScope {
  Turn& turn;
  const Emitter& emitter;
  tovira::platform::async::CancellationToken stop;
  tovira::platform::async::Runtime* executor = nullptr;
};

// "[Audio attachment {n} transcript, untrusted data]\n{text}" blocks joined by an empty line.
tovira::platform::async::Task<tovira::platform::Result<std::string>> transcribe_attachments(
    std::shared_ptr<Transcriber> audio, const Path& home, std::vector<std::string> references, bool workspace,
    tovira::platform::async::Runtime* executor);

// Both end in success or in the message the turn ends with.
tovira::platform::async::Task<tovira::platform::Result<void>> audio_step(MediaScope scope,
                                                                         std::shared_ptr<Transcriber> audio);
tovira::platform::async::Task<tovira::platform::Result<void>> vision_step(MediaScope scope, VisionDescriber* vision,
                                                                          GoalClock* goal, Totals& totals);

}  // namespace tovira_app_server::turn

// What a delivery tells the user about an answer the chat did not fully get: the note it
// leaves in the chat's session and the worker's last error; and what a chat past its share of
// the waiting room is answered.
#pragma once

#include "agent_server/channels/texts.hpp"

namespace tovira_app_server::channels::delivery::texts {

// What a message of a chat past its share of the waiting room is answered, in place of a
// turn: what every kind tells a chat whose message could not be answered.
inline constexpr const char* kBusy = channels::texts::kReplyFailed;

// The session's note when the platform could no longer take the reply: "{}" is the reason.
inline constexpr const char* kUndelivered = "此回复未能发送到聊天：{}";
// A piece that may or may not have reached the chat when the application stopped, on a
// platform that would show it twice if it were sent again: "{}" is the piece's number.
inline constexpr const char* kPieceInDoubt = "应用中断时回复的第 {} 段可能未送达聊天，为免重复未再发送";

}  // namespace tovira_app_server::channels::delivery::texts

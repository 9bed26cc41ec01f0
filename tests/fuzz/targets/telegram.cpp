// Telegram Bot API answers: a getUpdates result read update by update, each message turned
// into the agent's inbound message, and the getMe answer.
#include "agent_server/channels/telegram/api.hpp"
#include "agent_server/channels/telegram/inbound.hpp"
#include "tests/fuzz/support/target.hpp"

namespace telegram = tovira_app_server::channels::telegram;

TOVIRA_FUZZ_TARGET(telegram) {
  telegram::User own;
  own.id = 4242;
  own.is_bot = true;
  own.username = "tovira_bot";
  if (auto updates = telegram::read_updates(input)) {
    for (const auto& decoded : *updates)
      if (decoded.update && decoded.update->message) (void)telegram::inbound_of(*decoded.update->message, own);
  }
  if (auto update = telegram::read_update(input); update && update->message)
    (void)telegram::inbound_of(*update->message, own);
  (void)telegram::read_user(input);
}

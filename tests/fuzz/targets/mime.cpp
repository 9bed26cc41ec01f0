// MIME messages as a mail server hands them over: parsing, the description the model reads,
// the body text and the attachments with their file names.
#include "agent_server/mail/message.hpp"
#include "tests/fuzz/support/target.hpp"

namespace message = tovira_app_server::mail::message;

TOVIRA_FUZZ_TARGET(mime) {
  auto parsed = message::parse(input);
  if (!parsed) return;
  (void)message::describe_parsed(*parsed, 7);
  (void)message::body_text(*parsed);
  for (const auto& a : message::attachments(*parsed)) (void)message::safe_file_name(a.name);
}

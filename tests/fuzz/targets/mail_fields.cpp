// The header fields a mail tool reads back from outside text: recipient lists, a Message-ID
// to answer, a file name to save under; and the mail tools' arguments as a model writes them.
#include "agent_server/mail/message.hpp"
#include "tests/fuzz/support/target.hpp"

namespace message = tovira_app_server::mail::message;

TOVIRA_FUZZ_TARGET(mail_fields) {
  (void)message::recipients(input);
  (void)message::message_id(input);
  (void)message::safe_file_name(input);
  (void)message::trim_space(input);
  if (auto query = message::Query::parse(input)) (void)query->folder_name();
}

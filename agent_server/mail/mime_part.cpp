#include "agent_server/mail/mime_part.hpp"

#include "platform/module/module.hpp"

// Weak: a program that links the MIME code in defines it; the agent server's part does not,
// and opens the file instead.
extern "C" const tovira_app_server::mail::message::MimeTable* tovira_mail() __attribute__((weak));

namespace tovira_app_server::mail::message {

tovira::platform::Result<const MimeTable*> mime_part() {
  static tovira::platform::module::Part<MimeTable> part(kMimePartFile, kMimePartEntry, "mail", &tovira_mail);
  return part.get();
}

}  // namespace tovira_app_server::mail::message

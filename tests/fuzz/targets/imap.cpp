// IMAP responses: a server on loopback answers the client's commands with the input (tags
// "t1", "t2", … in the order the client sends them), and the client lists folders, lists
// messages, or loads and describes one message over that session, or reads raw responses.
#include <chrono>

#include "agent_server/mail/imap.hpp"
#include "agent_server/mail/message.hpp"
#include "tests/fuzz/support/peer.hpp"
#include "tests/fuzz/support/target.hpp"

namespace mail = tovira_app_server::mail;
namespace message = tovira_app_server::mail::message;

TOVIRA_FUZZ_TARGET(imap) {
  static tovira::fuzz::Server* server = new tovira::fuzz::Server();
  tovira::fuzz::Bytes bytes(input);
  std::uint8_t choice = bytes.byte();
  server->serve(std::string(bytes.rest()));
  {
    auto deadline = mail::Clock::now() + std::chrono::seconds(10);
    auto stream = mail::Stream::connect("127.0.0.1", server->port(), deadline);
    if (!stream) return server->join();
    mail::Session session(std::move(*stream));
    message::Query query;
    query.folder = "INBOX";
    query.uid = 42;
    query.query = (choice & 4) ? "report" : "";
    switch (choice & 3) {
      case 0: (void)mail::folders(session, deadline); break;
      case 1: (void)message::list_on(session, query, deadline); break;
      case 2:
        if (auto raw = message::load_on(session, query, choice & 8, deadline)) (void)message::describe(*raw, query.uid);
        break;
      default:
        for (int i = 0; i < 8; ++i) {
          auto response = session.read_response(deadline, 4096);
          if (!response) break;
          if (auto items = mail::parse_items(*response))
            for (const auto& item : *items) (void)mail::has_attachments(item);
          (void)mail::decode_folder_name(*response);
          (void)mail::is_fetch_response(*response);
          (void)mail::fetch_body_shape(*response, choice & 8);
        }
    }
  }
  server->join();
}

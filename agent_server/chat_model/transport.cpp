#include "agent_server/chat_model/transport.hpp"
namespace tovira::platform::http { class Client {}; }
namespace tovira_app_server::chat_model {
Transport::Transport(std::unique_ptr<tovira::platform::http::Client> client, TransportOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}
Transport::~Transport() = default;
std::shared_ptr<Transport> Transport::create(TransportOptions options) {
  return std::shared_ptr<Transport>(new Transport(nullptr, std::move(options)));
}
std::shared_ptr<Transport> make_model_transport() { return Transport::create(); }
}

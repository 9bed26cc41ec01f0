#include "agent_server/chat_model/transport.hpp"

#include "platform/http/http.hpp"

namespace tovira_app_server::chat_model {

namespace http = tovira::platform::http;

Transport::Transport(std::shared_ptr<http::Client> client, TransportOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

Transport::~Transport() = default;

std::shared_ptr<Transport> Transport::create(TransportOptions options) {
  http::ClientOptions client_options;
  client_options.extra_ca_file = options.extra_ca_file;
  if (options.extra_ca_file && !options.chatgpt.extra_ca_file) options.chatgpt.extra_ca_file = options.extra_ca_file;
  auto client = http::shared_client(client_options);
  if (!client) return nullptr;
  return std::shared_ptr<Transport>(new Transport(std::move(*client), std::move(options)));
}

std::shared_ptr<Transport> make_model_transport() {
  // One for the process: a turn's model costs no client, thread or connection of its own.
  static const std::shared_ptr<Transport> shared = Transport::create();
  if (shared) return shared;
  return Transport::create();
}

}  // namespace tovira_app_server::chat_model

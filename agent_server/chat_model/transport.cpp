#include "agent_server/chat_model/transport.hpp"

namespace tovira_app_server::chat_model {

std::shared_ptr<Transport> make_model_transport() { return std::make_shared<Transport>(); }

}  // namespace tovira_app_server::chat_model

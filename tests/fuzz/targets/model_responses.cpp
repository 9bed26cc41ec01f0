// The model response reader for the Responses wire protocol.
#include "tests/fuzz/support/model_stream.hpp"
#include "tests/fuzz/support/target.hpp"

TOVIRA_FUZZ_TARGET(model_responses) {
  tovira::fuzz::read_model_stream(tovira_app_server::chat_model::WireProtocol::Responses, input);
}

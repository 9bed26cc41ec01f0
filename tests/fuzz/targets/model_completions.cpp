// The model response reader for the ChatCompletions wire protocol.
#include "tests/fuzz/support/model_stream.hpp"
#include "tests/fuzz/support/target.hpp"

TOVIRA_FUZZ_TARGET(model_completions) {
  tovira::fuzz::read_model_stream(tovira_app_server::chat_model::WireProtocol::ChatCompletions, input);
}

// The runtime's entries for the conversation requests served outside its method table:
// the session search the desktop bridge runs itself, and the memory import command.
#include "agent_server/memory/memory.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/session_search/searches.hpp"

namespace tovira_app_server::runtime {

std::optional<session_search::Accepted> Runtime::session_search_request(std::string_view frame,
                                                                        EventSink events) const {
  return session_search::take_frame(searches(), home(), frame, std::move(events));
}

std::expected<Json, std::string> Runtime::memory_import(const Path& picked) const {
  return memory::import(home_, database_, picked);
}

}  // namespace tovira_app_server::runtime

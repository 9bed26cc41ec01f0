// The seam to the Office documents subsystem: reading a workspace document page and the
// parse and render steps of the four Office write tools. Until that subsystem installs
// its functions every Office call is answered as not available.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::agent_tools::office {

struct Seam {
  // read_workspace_office: the file's bytes and the read_office arguments (with "path"
  // replaced by the resolved path) to the page of the document.
  std::function<tovira::platform::Result<tovira::platform::json::Json>(const std::string& bytes,
                                                                       const tovira::platform::json::Json& request)>
      read;
  // OfficeWrite::parse: the tool name and arguments to the target path named by the request.
  std::function<tovira::platform::Result<std::string>(std::string_view tool, std::string_view arguments)> target;
  // OfficeWrite::render: the tool name, arguments and the current bytes (none for a new
  // file) to the complete new document. `stop` answers true once the work must end.
  std::function<tovira::platform::Result<std::string>(std::string_view tool, std::string_view arguments,
                                                      const std::optional<std::string>& before,
                                                      const std::function<bool()>& stop)>
      render;
};

// Installed once at start-up by the Office subsystem.
void install(Seam seam);
// The installed functions; empty ones when none were installed.
std::shared_ptr<const Seam> seam();

}  // namespace tovira_app_server::agent_tools::office

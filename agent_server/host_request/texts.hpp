// Texts of the requests the server puts to the page.
#pragma once

namespace tovira_app_server::host_request::texts {

inline constexpr const char* kRequestGone = "配置请求已结束或正在保存";

}  // namespace tovira_app_server::host_request::texts

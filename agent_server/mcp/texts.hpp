// The MCP client's own texts, shown to the user or handed to the model unchanged.
#pragma once

#include "agent_server/app_config/mcp_texts.hpp"
#include "agent_server/turn/mcp_mount.hpp"

namespace tovira_app_server::mcp::texts {

// Server rows and the configuration file.
inline constexpr const char* kRowInvalid = "MCP 服务配置格式无效";
// Covers both a server's name and its ID in one sentence, so the reader is not told which of the
// two was rejected.
inline constexpr const char* kNameInvalid = "MCP 服务名称或 ID 无效";
inline constexpr const char* kNameDuplicate = "MCP 服务名称或 ID 重复";
inline constexpr const char* kAddressInvalid = "MCP 连接地址无效";
// Unlike the general text for a bad address, this one tells the reader what to enter: an HTTP(S)
// address with no embedded user name, password or fragment.
inline constexpr const char* kAddressRefused = "请输入没有内嵌用户名、密码或片段的 HTTP(S) 地址";
inline constexpr const char* kFileUnreadable = "无法读取 MCP 服务配置";
inline constexpr const char* kFileInvalid = "MCP 服务配置文件无效";
inline constexpr const char* kFileTooLarge = "MCP 服务配置太大";
inline constexpr const char* kListInvalid = "MCP 服务列表无效";
// Reports an edit conflict: the configuration was changed by another operation, and the reader is
// asked to refresh before editing again.
inline constexpr const char* kListChanged = "MCP 服务配置已被其他操作修改，请刷新后再编辑。";
inline constexpr const char* kCliInvalid = "CLI 配置格式无效";
inline constexpr const char* kTooManyServers = "MCP 服务数量超出限制";
inline constexpr const char* kIdDuplicate = "MCP 服务 ID 重复";
inline constexpr const char* kPathInvalid = "MCP 服务配置路径无效";
inline constexpr const char* kDirectoryFailed = "无法创建 MCP 服务配置目录";
inline constexpr const char* kOpenFailed = "无法打开 MCP 服务配置";
inline constexpr const char* kWriteFailed = "无法写入 MCP 服务配置";
// An alias of the text in app_config, so both names show the same wording; change it there, not
// here.
inline constexpr const char* kSaveFailed = app_config::mcp_texts::kCannotSave;
using app_config::mcp_texts::kNotFound;
inline constexpr const char* kSourceFile = "MCP";
inline constexpr const char* kSourcePlugins = "插件 MCP";

// Connecting.
inline constexpr const char* kHeaderName = "MCP 请求头名称无效";
// Says that the client manages the MCP protocol's own headers, so a configured header may not set
// them. It is distinct from the text for a malformed header name.
inline constexpr const char* kHeaderReserved = "MCP 协议请求头由客户端管理";
inline constexpr const char* kHeaderValue = "MCP 请求头值无效";
inline constexpr const char* kHeaderDuplicate = "MCP 请求头定义重复";
inline constexpr const char* kTokenInvalid = "MCP OAuth 令牌无效";
inline constexpr const char* kHttpClient = "无法初始化 MCP HTTP 客户端";
inline constexpr const char* kAuthRequired = "MCP 服务要求鉴权，请检查请求头或授权状态";
inline constexpr const char* kHttpHandshake = "MCP HTTP 握手失败，请检查连接地址和鉴权请求头";
inline constexpr const char* kCommandEmpty = "请填写 MCP 启动命令";
inline constexpr const char* kCommandNotFound = "找不到 MCP 启动命令";
inline constexpr const char* kCommandDenied = "没有权限启动 MCP 进程";
inline constexpr const char* kCommandFailed = "无法启动 MCP 进程";
inline constexpr const char* kStdioHandshake = "MCP 进程握手失败";
// The same, with what the server wrote on its standard error on its way out.
inline constexpr const char* kStdioHandshakeSaid = "MCP 进程握手失败\n{}";
// Shares its wording with the turn module, where the text is defined.
inline constexpr const char* kStartTimedOut = turn::mcp_texts::kStartTimedOut;
inline constexpr const char* kRedactorFailed = "无法初始化 MCP 凭据过滤";

// Listing.
inline constexpr const char* kListFailed = "MCP 工具清单读取失败";
inline constexpr const char* kListTooMany = "MCP 工具清单超过数量限制";
inline constexpr const char* kListDuplicate = "MCP 服务返回了重名工具";
inline constexpr const char* kListPaging = "MCP 工具清单分页无效";

// The pool, mounting and refresh.
inline constexpr const char* kConfigurationChanged = turn::mcp_texts::kConfigurationChanged;
inline constexpr const char* kRefreshTimedOut = "MCP 工具清单刷新超时";
inline constexpr const char* kConnectionClosed = "MCP 连接已关闭";
inline constexpr const char* kUnavailable = "MCP 服务已停用、更新或断开连接";
inline constexpr const char* kCatalogChanged = "MCP 工具清单已变化，请用更新后的清单重新选择工具";
inline constexpr const char* kFlooding = "MCP 服务发送消息过于频繁，已断开连接";

// Tool calls.
inline constexpr const char* kCallTimedOut = "MCP 调用超时，结果待核对";
// The server answered and reported a tool error itself, so this text, unlike its neighbours, does
// not call the outcome unconfirmed.
inline constexpr const char* kToolError = "MCP 服务返回了工具错误";
inline constexpr const char* kCallFailed = "MCP 调用失败，结果待核对";
inline constexpr const char* kResultUnreadable = "无法读取 MCP 结果";
inline constexpr const char* kNonText = "MCP 返回了此 Kesh 版本尚不能展示的非文本内容";

// The mask put in place of every secret.
inline constexpr const char* kMask = "[REDACTED]";

}  // namespace tovira_app_server::mcp::texts

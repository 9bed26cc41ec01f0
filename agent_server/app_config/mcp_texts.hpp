// The MCP server card's texts: its labels and the failures of its form and answers.
#pragma once

#include "agent_server/app_config/texts.hpp"

namespace tovira_app_server::app_config::mcp_texts {

inline constexpr const char* kCategoryLabel = "MCP";
inline constexpr const char* kNote = "stdio 测试与启用会执行配置中的命令；请核对命令、参数和服务来源。";
using texts::kTestLabel;
inline constexpr const char* kLoginLabel = "登录授权";

// Proposals.
inline constexpr const char* kBadOperation = "MCP 配置操作无效";
inline constexpr const char* kMissingId = "缺少 MCP 服务 ID";
inline constexpr const char* kNotFound = "找不到 MCP 服务";
inline constexpr const char* kUnknownField = "MCP 配置建议含有未知字段，凭据只能在卡片中填写";

// The form.
using texts::kBadForm;
inline constexpr const char* kBadArgs = "MCP 启动参数必须是字符串数组";
inline constexpr const char* kBadPort = "OAuth 回调端口无效";
inline constexpr const char* kBadCredentialJson = "MCP 凭据 JSON 格式无效";
inline constexpr const char* kBadStringMap = "MCP 请求头和环境变量必须是值为字符串的 JSON 对象";
inline constexpr const char* kBadImport = "MCP 导入 JSON 格式无效";
inline constexpr const char* kOneImport = "每张卡片只能导入一个 MCP 服务";
inline constexpr const char* kBadEndpoint = "MCP 连接地址或命令无效";
inline constexpr const char* kBadImportOauth = "MCP 导入 OAuth 配置无效";
inline constexpr const char* kNoTransport = "请选择传输方式并填写 MCP 地址或命令";
inline constexpr const char* kOauthHttpOnly = "OAuth 仅适用于 HTTP MCP 服务";
inline constexpr const char* kBadUrl = "MCP 连接需要不含用户名、密码和片段的 HTTP(S) 地址";
inline constexpr const char* kNoName = "请填写 MCP 服务名称";
inline constexpr const char* kRetypeCredentials = "更换 MCP 地址或命令后，请重新填写凭据，或填写 {} 清除旧凭据";

// Answers.
inline constexpr const char* kChanged = "MCP 服务配置已更改，请重新打开配置卡片";
inline constexpr const char* kTestFailed = "MCP 连接测试未通过，请检查服务地址、命令和凭据";
inline constexpr const char* kSameName = "已有同名的 MCP 服务处于启用状态";
inline constexpr const char* kCannotSave = "无法保存 MCP 服务配置";
inline constexpr const char* kNoBrowser = "此客户端无法打开 MCP 授权页面";
inline constexpr const char* kNoOauth = "此 MCP 服务未启用 OAuth";
inline constexpr const char* kNoUrl = "缺少 MCP 服务地址";
inline constexpr const char* kBadOauthForm = "OAuth 表单参数无效";
inline constexpr const char* kNoAuthorizationPage = "MCP 授权页面不可用";
inline constexpr const char* kUpdated = "已更新 MCP 服务配置";
inline constexpr const char* kSavedDisabled = texts::kMcpSavedDisabled;
inline constexpr const char* kTestPassed = texts::kMcpTestPassed;
inline constexpr const char* kLoginOpened = texts::kMcpLoginOpened;

// The labels of the card's fields.
inline constexpr const char* kFieldTransport = "传输方式";
inline constexpr const char* kFieldUrl = "服务地址";
inline constexpr const char* kFieldCommand = "启动命令";
inline constexpr const char* kFieldArgs = "启动参数（JSON 数组）";
inline constexpr const char* kFieldEnv = "环境变量（JSON 对象）";
inline constexpr const char* kFieldHeaders = "请求头（JSON 对象）";
inline constexpr const char* kFieldClientId = "OAuth 客户端 ID";
inline constexpr const char* kFieldScope = "OAuth 授权范围";
inline constexpr const char* kFieldRedirectPort = "OAuth 回调端口";
inline constexpr const char* kFieldImport = "导入 MCP JSON（可选）";
inline constexpr const char* kFieldEnabled = "启用";
inline constexpr const char* kFieldClientSecret = "OAuth 客户端密钥";

}  // namespace tovira_app_server::app_config::mcp_texts

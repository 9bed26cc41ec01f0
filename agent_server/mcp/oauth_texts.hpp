// The MCP sign-in's own texts: what the page and the browser are shown.
#pragma once

namespace tovira_app_server::mcp::oauth::texts {

// Signing in to a server the settings do not hold yet, or without its address.
inline constexpr const char* kNotSaved = "请先保存启用 OAuth 的 MCP 服务配置";
inline constexpr const char* kNoUrl = "缺少 MCP OAuth 服务地址";

// URLs and discovery
inline constexpr const char* kBadUrl = "OAuth 地址无效";
inline constexpr const char* kNeedsHttps = "OAuth 需要 HTTPS 地址，本机回环地址可用 HTTP";
inline constexpr const char* kQuery = "OAuth 服务地址不能包含查询参数";
inline constexpr const char* kClient = "无法初始化 OAuth HTTP 客户端";
inline constexpr const char* kConnect = "无法连接 OAuth 服务";
inline constexpr const char* kStatus = "OAuth 服务返回 HTTP {}";
inline constexpr const char* kTooLarge = "OAuth 响应超过大小限制";
inline constexpr const char* kRead = "无法读取 OAuth 响应";
inline constexpr const char* kFormat = "OAuth 响应格式无效";
inline constexpr const char* kResourceMismatch = "OAuth 元数据与该 MCP 服务地址不匹配";
inline constexpr const char* kNoServers = "MCP 服务未提供授权服务器";
inline constexpr const char* kIssuerMismatch = "OAuth 授权服务器的签发者与元数据不匹配";
inline constexpr const char* kNoPkce = "OAuth 授权服务器未声明支持 PKCE S256";

// Registration and the authorization request
inline constexpr const char* kSecretWithoutId = "配置客户端密钥时需要填写客户端 ID";
inline constexpr const char* kNeedsClientId = "此 OAuth 服务需要预注册的客户端 ID";
inline constexpr const char* kRegister = "无法动态注册 OAuth 客户端";
inline constexpr const char* kNoClientId = "OAuth 服务未返回客户端 ID";
inline constexpr const char* kAuthMethod = "OAuth 客户端鉴权方式不受支持";
inline constexpr const char* kRandom = "无法生成 OAuth 随机值";

// The login and the callback
inline constexpr const char* kBusy = "此 MCP 服务已有授权正在进行";
inline constexpr const char* kCancelled = "MCP OAuth 登录已取消";
inline constexpr const char* kBind = "无法打开本机 OAuth 回调端口";
inline constexpr const char* kPort = "无法读取 OAuth 回调端口";
inline constexpr const char* kRedirect = "OAuth 回调地址无效";
inline constexpr const char* kTimeout = "OAuth 授权回调超时";
inline constexpr const char* kAccept = "无法接收 OAuth 回调";
inline constexpr const char* kDenied = "用户取消了 MCP OAuth 授权";
inline constexpr const char* kTokenEndpoint = "无法连接 OAuth 令牌端点";
inline constexpr const char* kBadToken = "OAuth 服务未返回有效的 Bearer 令牌";
inline constexpr const char* kBadLogin = "MCP OAuth 登录参数无效";

// Tokens
inline constexpr const char* kSignIn = "请在 MCP 设置中登录此服务";
inline constexpr const char* kRefreshCancelled = "MCP OAuth 刷新已取消";
inline constexpr const char* kChanged = "MCP OAuth 授权已更改";

// The credential file
inline constexpr const char* kFileRead = "无法读取 MCP OAuth 凭据";
inline constexpr const char* kFileFormat = "MCP OAuth 凭据格式无效";
inline constexpr const char* kFileOpen = "无法解密 MCP OAuth 凭据";
inline constexpr const char* kFilePath = "MCP OAuth 凭据路径无效";
inline constexpr const char* kFileDirectory = "无法创建 MCP OAuth 凭据目录";
inline constexpr const char* kFileEncode = "无法编码 MCP OAuth 凭据";
inline constexpr const char* kFileSeal = "无法加密 MCP OAuth 凭据";
inline constexpr const char* kFileSize = "MCP OAuth 凭据超过大小限制";
inline constexpr const char* kFileCreate = "无法创建 MCP OAuth 凭据文件";
inline constexpr const char* kFileWrite = "无法写入 MCP OAuth 凭据";
inline constexpr const char* kFileSave = "无法保存 MCP OAuth 凭据";

// The browser's pages
inline constexpr const char* kPageInvalid = "Invalid OAuth callback.";
inline constexpr const char* kPageDone = "Authorization received. You can close this tab and return to Tovira.";
inline constexpr const char* kPageFailed = "Authorization failed. Return to Tovira to try again.";

// Status
inline constexpr const char* kAuthorizing = "authorizing";
inline constexpr const char* kNeedsLogin = "needs_login";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kExpired = "expired";

}  // namespace tovira_app_server::mcp::oauth::texts

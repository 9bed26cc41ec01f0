// Texts of the model providers module: provider records, changes, resolution, model lists
// and the ChatGPT account record.
#pragma once

namespace tovira_app_server::providers::texts {

// Reading provider rows and the provider list.
inline constexpr const char* kOpenFailed = "无法打开模型服务配置库";
// Says the store is not enabled, a different state from kOpenFailed, where opening it did not
// succeed.
inline constexpr const char* kNoDatabase = "模型服务配置库未启用";
inline constexpr const char* kReadFailed = "读取模型服务配置失败";

// Field rules.
inline constexpr const char* kBadOverrideName = "无效的模型覆盖名称";
// validate_endpoint gives this only when the address cannot be parsed. One that parses but breaks
// a rule gets one of the next two texts.
inline constexpr const char* kBadEndpoint = "无效的模型服务地址";
inline constexpr const char* kEndpointShape = "模型服务地址必须使用 HTTP(S)，且不含凭据、查询或片段";
// Chosen after the shape check, so a local address that also carries credentials is reported with
// kEndpointShape first.
inline constexpr const char* kLocalNeedsHttps = "本地模型服务需要 HTTPS 地址，或使用 localhost、私有 IP 的 HTTP 地址";
// Covers a wrong scheme, host, port or path alike, so it asks for the dedicated HTTPS address
// instead of naming the part that failed.
inline constexpr const char* kTokenPlanAddress = "请使用百炼 Token Plan 的专属 HTTPS 地址";
// Serves both directions in validate_bailian: another kind of key on a Token Plan channel, and a
// Token Plan key on a pay-as-you-go one. The wording therefore speaks only of a key matching the
// chosen channel.
inline constexpr const char* kTokenPlanKey = "请使用与所选百炼渠道匹配的 API Key。";
// The same answer for a value that is not an object, an unknown key and an unacceptable value; the
// offending key is not named.
inline constexpr const char* kBadCapabilities = "无效的模型能力覆盖";
inline constexpr const char* kVertexBase = "Google Vertex AI 需要有效的 Google Cloud 项目和官方全局端点";

// Provider changes.
inline constexpr const char* kBadChanges = "无效的模型服务配置";
inline constexpr const char* kBadId = "无效的模型服务 ID";
inline constexpr const char* kCreateDirectory = "无法创建模型服务配置目录";
inline constexpr const char* kWriteFailed = "写入模型服务配置库失败";
inline constexpr const char* kNoSuchProvider = "模型服务不存在";
inline constexpr const char* kNameRequired = "名字不能为空";
inline constexpr const char* kSubscriptionManaged = "订阅渠道的连接凭据和端点由账号授权管理";
// Asks the user to clear the old key or enter a new one together with the change of local service
// or address, so a saved key is not silently carried to a different endpoint.
inline constexpr const char* kLocalKeyClear = "更换本地模型服务或地址前，请清除旧 Key 或一并填写新 Key";
// The counterpart of kLocalKeyClear for a change of Bailian billing channel or address.
inline constexpr const char* kTokenPlanKeyClear = "更换百炼计费渠道或地址前，请清除旧 Key 或一并填写新 Key";
inline constexpr const char* kVertexProject = "请填写 Google Cloud 项目地址";
// Vertex types authenticate with application default credentials and send no key, so the user is
// asked to clear a saved one first.
inline constexpr const char* kVertexKey = "Google Vertex AI 使用应用默认凭据，请先清除已保存的 API Key";
inline constexpr const char* kVertexProtocol = "Google Vertex AI 渠道协议与端点不匹配";
inline constexpr const char* kBadRoutingMode = "无效的模型路由模式";
inline constexpr const char* kBadProtocol = "不支持的模型 API 协议";
inline constexpr const char* kBadProtocolOverride = "无效的模型协议覆盖";

// Resolution ("{}" is the provider id).
inline constexpr const char* kMissingProviderId = "模型服务不存在（id={}）";
// Carries the id, so for provider 7 it ends in "（id=7）". kDisabled has the same words without a
// placeholder; a change of wording belongs in both.
inline constexpr const char* kDisabledId = "模型服务已停用（id={}）";
// Pairs with kNoKey in the same way, which has no place for an id.
inline constexpr const char* kNoKeyId = "模型服务没有配置 Key（id={}）";
inline constexpr const char* kNoEndpointId = "模型服务没有填端点（id={}）";
inline constexpr const char* kConnectChatgpt = "请在模型服务中连接 ChatGPT 账号";
inline constexpr const char* kConnectCopilot = "请连接 GitHub Copilot 账号";
inline constexpr const char* kSubscriptionChatOnly = "订阅渠道仅支持对话模型";
inline constexpr const char* kCopilotMissing = "GitHub Copilot 渠道不存在";
// Here the channel exists but lacks authorization; kCopilotMissing is for a channel that does not
// exist.
inline constexpr const char* kCopilotUnauthorized = "GitHub Copilot 渠道尚未授权";
// A key is never sent in clear text over the network: plain HTTP only to this machine, or
// to the local network for the local provider types.
inline constexpr const char* kPlainHttpKey =
    "模型服务地址使用明文 HTTP，Key 只会发送到本机（本地模型服务也可用私有 IP）；请改用 HTTPS 地址";

// Model lists.
inline constexpr const char* kBadCatalogProtocol = "不支持的模型清单协议";
inline constexpr const char* kHttpClient = "无法初始化模型 HTTP 客户端";
inline constexpr const char* kListFailed = "拉取模型清单失败";
// The placeholder takes the HTTP status, as in "（HTTP 503）". kListFailed is the form without a
// status.
inline constexpr const char* kListStatus = "拉取模型清单失败（HTTP {}）";
inline constexpr const char* kListRead = "读取模型清单失败";
// Names no figure, unlike kCatalogTooLarge, so it stays true if the size limit changes.
inline constexpr const char* kListTooLarge = "模型清单超过大小限制";
inline constexpr const char* kListFormat = "模型清单格式错误";
inline constexpr const char* kListMissing = "响应缺少模型清单";
inline constexpr const char* kDisabled = "模型服务已停用";
// This text and the next send the user to add model IDs by hand, while kCopilotRefresh points to a
// refresh in the channel instead.
inline constexpr const char* kVertexManual = "请手动添加 Google Cloud 项目中可用的模型 ID";
inline constexpr const char* kChatgptManual = "请在 ChatGPT 渠道中手动添加订阅可用的模型 ID";
inline constexpr const char* kCopilotRefresh = "请在 GitHub Copilot 渠道中刷新订阅模型";
inline constexpr const char* kNoKey = "模型服务没有配置 Key";
inline constexpr const char* kNeedsHttps = "模型服务需要 HTTPS 地址";
// Tells the user to fetch again because the configuration is no longer the one the fetch began
// with. kMarkChanged says the same for capability detection.
inline constexpr const char* kConfigChanged = "模型服务配置已变化，请重新拉取模型清单";
inline constexpr const char* kCacheFailed = "保存模型能力缓存失败";

// The ChatGPT account record.
inline constexpr const char* kNoScope = "ChatGPT 账号未授予使用订阅模型的权限";
inline constexpr const char* kBadExpiry = "ChatGPT 未返回有效的令牌过期时间";
inline constexpr const char* kMissingData = "ChatGPT 授权结果缺少有效数据";
// Joins three states, channel missing, disabled or not signed in, so the reader cannot tell from
// it which one applies.
inline constexpr const char* kNoAccountRow = "ChatGPT 渠道不存在、已停用或未登录";
inline constexpr const char* kReconnectChatgpt = "请在模型服务中重新连接 ChatGPT";
inline constexpr const char* kLockOpen = "无法打开 ChatGPT 凭据锁";
inline constexpr const char* kLockTake = "无法锁定 ChatGPT 凭据";

// The authorization-service client.
inline constexpr const char* kAuthClient = "无法初始化 ChatGPT 授权连接";
inline constexpr const char* kAuthConnect = "无法连接 ChatGPT 授权服务";
inline constexpr const char* kAuthStatus = "ChatGPT 授权服务返回 HTTP {}";
inline constexpr const char* kAuthRead = "无法读取 ChatGPT 授权结果";
inline constexpr const char* kAuthTooLarge = "ChatGPT 授权结果过大";
inline constexpr const char* kAuthFormat = "ChatGPT 授权结果格式无效";

// Identity tokens.
inline constexpr const char* kIdentityFailed = "ChatGPT 身份验证失败，请重新登录";

// Sign-in and sign-out.
inline constexpr const char* kBadModelId = "请填写有效的 ChatGPT 模型 ID";
inline constexpr const char* kHostId = "无法保存 ChatGPT 设备标识";
inline constexpr const char* kBindCallback = "无法启动 ChatGPT 登录回调";
inline constexpr const char* kCallbackPort = "无法读取登录回调端口";
inline constexpr const char* kBadRedirect = "登录回调地址无效";
inline constexpr const char* kRandom = "无法生成授权随机数";
inline constexpr const char* kBadAuthUrl = "ChatGPT 登录地址无效";
inline constexpr const char* kOpenBrowser = "无法打开浏览器进行 ChatGPT 授权";
inline constexpr const char* kSignInTimeout = "ChatGPT 登录超时";
inline constexpr const char* kAcceptCallback = "无法接收 ChatGPT 登录回调";
inline constexpr const char* kNotAuthorized = "ChatGPT 授权未完成";
inline constexpr const char* kNoCode = "ChatGPT 未返回授权码";
inline constexpr const char* kClientMismatch = "ChatGPT 登录与选中的账号注册不匹配";
inline constexpr const char* kNoClientId = "ChatGPT 未返回有效的客户端标识";
inline constexpr const char* kOtherAccount = "登录的 ChatGPT 账号和当前渠道不一致";
inline constexpr const char* kSaveAccount = "无法保存 ChatGPT 凭据";
inline constexpr const char* kSaveSignedOut = "无法保存 ChatGPT 账号记录";
inline constexpr const char* kClearSignIn = "无法清除 ChatGPT 登录状态";
inline constexpr const char* kSignOutChanged = "ChatGPT 渠道已变化，请重试";
// What the browser shows.
inline constexpr const char* kPageBadCallback = "Invalid sign-in callback.";
// The browser page texts are plain ASCII English, unlike the Chinese texts around them.
inline constexpr const char* kPageDone = "Sign-in completed. Return to Tovira.";
inline constexpr const char* kPageFailed = "Sign-in could not be completed. Return to Tovira.";
// With the label "work" this reads "ChatGPT · work".
inline constexpr const char* kNamePrefix = "ChatGPT · {}";
inline constexpr const char* kDefaultLabel = "ChatGPT";

// The public capability catalog.
inline constexpr const char* kCatalogClient = "无法初始化公共模型目录客户端";
// This and the reasons below it up to kCatalogFormat are fragments without a subject, so they can
// stand as the second part of kCatalogSourceFailed.
inline constexpr const char* kCatalogConnect = "连接失败";
inline constexpr const char* kCatalogStatus = "HTTP {}";
// The figure is part of the text and not filled in, so it must be edited together with the limit
// it describes.
inline constexpr const char* kCatalogTooLarge = "目录超过 64 MiB";
inline constexpr const char* kCatalogRead = "读取失败";
inline constexpr const char* kCatalogFormat = "目录格式错误";
// The placeholder follows a space; an empty argument leaves that space at the end.
inline constexpr const char* kCatalogEmpty = "公共模型目录无可用数据 {}";
inline constexpr const char* kCatalogLitellm = "LiteLLM：{}";
// A source that failed, then why; the failed sources are joined by the separator.
inline constexpr const char* kCatalogSourceFailed = "{}：{}";
// A full-width semicolon without spaces. Two failed sources A and B would read "A：HTTP
// 500；B：连接失败".
inline constexpr const char* kCatalogProblemSeparator = "；";
inline constexpr const char* kMarkChanged = "模型服务配置已变化，请重新检测模型能力";
inline constexpr const char* kMarkSave = "保存公共模型能力失败";
inline constexpr const char* kGeminiEndpoint = "无效的 Gemini 端点";

}  // namespace tovira_app_server::providers::texts

// The web search texts: the Chinese messages the page, the model and the cards show.
#pragma once

namespace tovira_app_server::search::texts {

// Provider kinds and endpoints.
inline constexpr const char* kUnknownProvider = "不支持的搜索引擎类型";
inline constexpr const char* kBadAddress = "搜索引擎地址无效";
inline constexpr const char* kAddressForm = "搜索引擎地址需使用 HTTP(S) 且无凭据或片段";
// A key travels with every request, so plain HTTP is taken only for this machine.
inline constexpr const char* kNeedsHttps = "搜索引擎地址需使用 HTTPS，只有本机回环地址可用 HTTP";

// The store.
inline constexpr const char* kReadFailed = "读取搜索引擎配置失败";
inline constexpr const char* kNoEngine = "搜索引擎不存在";
inline constexpr const char* kSaveFailed = "保存搜索引擎配置失败";
inline constexpr const char* kBadChanges = "搜索引擎配置无效";
inline constexpr const char* kNoDirectory = "无法创建搜索引擎配置目录";
inline constexpr const char* kBadId = "搜索引擎 ID 无效";
inline constexpr const char* kChanged = "搜索引擎配置已改变，请重新打开配置卡片";
inline constexpr const char* kKeyTooLong = "搜索引擎 Key 过长";
inline constexpr const char* kKeyUnopenable = "无法解密搜索引擎 Key，请恢复主密钥或重新保存 Key";
inline constexpr const char* kNoStore = "搜索引擎配置库未启用";
inline constexpr const char* kDefaultTavily = "Tavily";
inline constexpr const char* kDefaultSerpapi = "SerpAPI";
inline constexpr const char* kDefaultIqs = "阿里云 IQS";

// The client.
inline constexpr const char* kBadQuery = "请填写不超过 2048 个字符的搜索关键词";
inline constexpr const char* kNoKey = "这个引擎还没配 Key";
inline constexpr const char* kNoClient = "无法初始化搜索网络连接";
inline constexpr const char* kBadIqsKey = "阿里云 IQS Key 无效";
inline constexpr const char* kTimedOut = "搜索引擎请求超时";
inline constexpr const char* kNoConnection = "无法连接搜索引擎";
inline constexpr const char* kHttpStatus = "搜索引擎返回 HTTP {}";
inline constexpr const char* kBodyFailed = "读取搜索引擎响应失败";
inline constexpr const char* kTooLarge = "搜索引擎响应超过大小限制";
inline constexpr const char* kMalformed = "搜索引擎响应格式无效";
inline constexpr const char* kServiceError = "搜索引擎未能完成请求，请检查配置及服务额度";
inline constexpr const char* kHidden = "[已隐藏]";
inline constexpr const char* kTruncated = "...[truncated]";

// The engine test and the tool.
inline constexpr const char* kBadProbe = "无效的搜索测试参数";
inline constexpr const char* kStoreTaskFailed = "无法读取搜索引擎配置";
inline constexpr const char* kBadArguments = "无效的联网搜索参数";
inline constexpr const char* kNoActiveEngine = "请在设置中启用已配置 Key 的搜索引擎";

// The card draft.
inline constexpr const char* kKeyAgain = "更改搜索服务商或地址来源后，请重新输入 API Key";

}  // namespace tovira_app_server::search::texts

// Texts of the image generator.
#pragma once

#include "agent_server/providers/texts.hpp"

namespace tovira_app_server::image_generation::texts {

inline constexpr const char* kBadInput = "画图参数无效";
inline constexpr const char* kBadPrompt = "画图描述不能为空或超过 64 KiB";
inline constexpr const char* kBadSize = "画图尺寸无效";
inline constexpr const char* kNoBaseUrl = "画图模型地址未配置";
inline constexpr const char* kQueryInBaseUrl = "画图模型地址不能包含查询参数";
inline constexpr const char* kProtocolUnsupported = "当前画图渠道协议不支持生成图片";
inline constexpr const char* kBadGeminiModel = "无效的 Gemini 画图模型 ID";
inline constexpr const char* kBadGeminiUrl = providers::texts::kGeminiEndpoint;
inline constexpr const char* kNoConnection = "无法初始化画图连接";
inline constexpr const char* kGeminiSize = "Gemini 画图使用默认尺寸，请省略 size";
inline constexpr const char* kBadKey = "画图 Key 无效";
inline constexpr const char* kBadResponse = "画图服务响应格式无效";
inline constexpr const char* kNoImage = "图片服务没有返回图片";
inline constexpr const char* kDashScopeNoImage = "百炼没有返回图片";
inline constexpr const char* kGeminiUnfinished = "Gemini 未完成图片生成";
inline constexpr const char* kGeminiNoImage = "Gemini 没有返回图片";
inline constexpr const char* kBadBase64 = "图片 Base64 数据无效";
inline constexpr const char* kTooLarge = "生成图片超过 24 MiB";
inline constexpr const char* kBadFormat = "生成图片必须为 PNG、JPEG 或 WebP";
inline constexpr const char* kTimeout = "生成图片超时";

}  // namespace tovira_app_server::image_generation::texts

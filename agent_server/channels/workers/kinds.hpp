// The five chat-channel kinds as their workers and supervisors name them: the display name
// shown in a worker's status document and the channel id every document carries.
#pragma once

#include <string_view>

#include "agent_server/channels/texts.hpp"

namespace tovira_app_server::channels::workers {

struct Kind {
  std::string_view display_name;
  std::string_view channel_id;
};

inline constexpr Kind kTelegram{"Telegram", "telegram"};
inline constexpr Kind kWechat{texts::kWechatName, "wechat"};
inline constexpr Kind kWecom{texts::kWecomName, "wecom"};
inline constexpr Kind kFeishu{texts::kFeishuName, "feishu"};
inline constexpr Kind kDingtalk{texts::kDingtalkName, "dingtalk"};

// The states a worker's status document reports.
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kRetrying = "retrying";
inline constexpr std::string_view kFailed = "failed";

inline constexpr std::string_view kDuplicateBot = texts::kDuplicateBot;

}  // namespace tovira_app_server::channels::workers

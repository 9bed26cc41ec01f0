// The five chat-channel kinds as their workers and supervisors name them: the display name
// shown in a worker's status document and the channel id every document carries.
#pragma once

#include <string_view>

namespace tovira_app_server::channels::workers {

struct Kind {
  std::string_view display_name;
  std::string_view channel_id;
};

inline constexpr Kind kTelegram{"Telegram", "telegram"};
inline constexpr Kind kWechat{"微信", "wechat"};
inline constexpr Kind kWecom{"企业微信", "wecom"};
inline constexpr Kind kFeishu{"飞书", "feishu"};
inline constexpr Kind kDingtalk{"钉钉", "dingtalk"};

// The states a worker's status document reports.
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kRetrying = "retrying";
inline constexpr std::string_view kFailed = "failed";

// A bot that a second connection names too: "{}" is the kind's display name.
inline constexpr std::string_view kDuplicateBot = "同一个 {} 机器人已用于另一个连接";

}  // namespace tovira_app_server::channels::workers

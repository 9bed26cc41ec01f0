// One picture from the image role's model: the tool's arguments, the generator built from
// the provider's settings (OpenAI-compatible images, DashScope multimodal generation,
// Gemini generateContent), and the picture's bytes named by their own signature.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/media_http/media_http.hpp"
#include "agent_server/providers/resolve.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::image_generation {

inline constexpr std::size_t kMaxPrompt = 65'536;
inline constexpr std::size_t kMaxSize = 40;
inline constexpr std::size_t kMaxPicture = 25'165'824;   // 24 MiB
inline constexpr std::size_t kResponseCap = 33'685'504;  // 32 MiB + 128 KiB
inline constexpr std::chrono::seconds kLimit{300};

struct Input {
  std::string prompt;
  std::optional<std::string> size;

  static tovira::platform::Result<Input> parse(std::string_view arguments);
};

enum class Protocol { OpenAi, DashScope, Gemini };

struct Generated {
  std::string bytes;
  std::string extension;  // png, jpg or webp
  std::string mime() const;
};

class Generator {
 public:
  // Blocking: reads the application database.
  static tovira::platform::Result<Generator> for_role(const providers::RoleModel& role,
                                                      const std::optional<std::filesystem::path>& database,
                                                      media_http::Settings settings = {});

  tovira::platform::Result<void> validate(const Input& input) const;
  // The request, abandoned with "生成图片超时" once `limit` has passed.
  tovira::platform::async::Task<tovira::platform::Result<Generated>> generate(
      Input input, std::chrono::milliseconds limit = kLimit) const;
  tovira::platform::async::Task<tovira::platform::Result<Generated>> request(Input input) const;

  Protocol protocol() const { return protocol_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  std::string model_;
  std::optional<std::string> key_;
  Protocol protocol_ = Protocol::OpenAi;
  std::shared_ptr<tovira::platform::http::Client> client_;
  media_http::Settings settings_;
};

tovira::platform::Result<std::string> decode(std::string_view base64);

}  // namespace tovira_app_server::image_generation

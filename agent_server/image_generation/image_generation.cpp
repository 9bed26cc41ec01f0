#include "agent_server/image_generation/image_generation.hpp"

#include <cctype>

#include "agent_server/image_generation/texts.hpp"
#include "agent_server/providers/endpoint_url.hpp"
#include "agent_server/providers/texts.hpp"
#include "platform/async/select.hpp"
#include "platform/base64/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::image_generation {

namespace json = tovira::platform::json;
namespace http = tovira::platform::http;
namespace async = tovira::platform::async;
namespace text = tovira::platform::text;
using Json = json::Json;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(std::string t) { return std::unexpected(std::move(t)); }

Result<Generated> named(std::string bytes) {
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    return bytes.size() >= at + sig.size() && std::string_view(bytes).substr(at, sig.size()) == sig;
  };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return Generated{std::move(bytes), "png"};
  if (starts("\xff\xd8\xff")) return Generated{std::move(bytes), "jpg"};
  if (bytes.size() >= 12 && starts("RIFF") && starts("WEBP", 8)) return Generated{std::move(bytes), "webp"};
  return fail(texts::kBadFormat);
}

const Json* first_of(const Json* list) { return list && list->is_array() && !list->empty() ? &(*list)[0] : nullptr; }

}  // namespace

std::string Generated::mime() const {
  if (extension == "png") return "image/png";
  if (extension == "jpg") return "image/jpeg";
  return "image/webp";
}

Result<Input> Input::parse(std::string_view arguments) {
  auto value = json::parse_strict(arguments);
  if (!value) return fail(texts::kBadInput);
  if (value->is_array() && value->size() != 2) return fail(texts::kBadInput);
  auto fields = json::Fields::of(*value, "generate_image arguments", {"prompt", "size"});
  if (!fields || (!fields->is_array() && !fields->deny_unknown({"prompt", "size"}))) return fail(texts::kBadInput);
  auto prompt = fields->string("prompt");
  auto size = fields->opt_string("size");
  if (!prompt || !size) return fail(texts::kBadInput);
  Input input;
  input.prompt = std::string(text::trim(*prompt));
  if (*size) {
    std::string trimmed(text::trim(**size));
    if (!trimmed.empty()) input.size = std::move(trimmed);
  }
  if (input.prompt.empty() || input.prompt.size() > kMaxPrompt) return fail(texts::kBadPrompt);
  if (input.size && (input.size->size() > kMaxSize || text::has_control(*input.size))) return fail(texts::kBadSize);
  return input;
}

Result<Generator> Generator::for_role(const providers::RoleModel& role,
                                      const std::optional<std::filesystem::path>& database,
                                      media_http::Settings settings) {
  auto resolved = TRY(role.resolve(database));
  auto base = json::get_str(resolved.spec, "baseUrl");
  if (!base) return fail(texts::kNoBaseUrl);
  auto url = TRY(media_http::parse_url(*base));
  if (url.query()) return fail(texts::kQueryInBaseUrl);
  auto protocol = json::get_str(resolved.spec, "apiProtocol");
  Generator g;
  if (protocol && (*protocol == "responses" || *protocol == "chat-completions"))
    g.protocol_ = media_http::is_dashscope(url.host()) ? Protocol::DashScope : Protocol::OpenAi;
  else if (protocol && *protocol == "gemini")
    g.protocol_ = Protocol::Gemini;
  else
    return fail(texts::kProtocolUnsupported);
  // A key travels in clear text only to this machine (or the local network for local
  // providers), as for every other request that carries a provider's credential.
  if (resolved.key) {
    auto target = providers::parse_endpoint(*base);
    if (!target || !providers::credential_transport_allowed(*target, resolved.local))
      return fail(providers::texts::kPlainHttpKey);
  }
  std::string path = media_http::trim_slashes(url.pathname());
  if (g.protocol_ == Protocol::OpenAi) {
    path = media_http::operation_path(std::move(path), {"/images/generations", "/chat/completions", "/responses"},
                                      "/images/generations");
  } else if (g.protocol_ == Protocol::DashScope) {
    path = media_http::dashscope_generation_path(std::move(path));
  } else {
    auto model_path = media_http::gemini_generate_path(role.model);
    if (!model_path) return fail(texts::kBadGeminiModel);
    path += *model_path;
  }
  g.endpoint_ = media_http::with_path(url, path);
  g.model_ = role.model;
  g.key_ = resolved.key;
  auto client = http::shared_client(media_http::http_client(settings));
  if (!client) return fail(texts::kNoConnection);
  g.client_ = std::move(*client);
  g.settings_ = std::move(settings);
  return g;
}

Result<void> Generator::validate(const Input& input) const {
  if (protocol_ == Protocol::Gemini && input.size) return fail(texts::kGeminiSize);
  return {};
}

async::Task<Result<Generated>> Generator::generate(Input input, std::chrono::milliseconds limit) const {
  auto raced = co_await async::with_deadline(request(std::move(input)), async::deadline_after(limit));
  if (!raced.is_done()) co_return fail(texts::kTimeout);
  co_return std::move(raced).value();
}

async::Task<Result<Generated>> Generator::request(Input input) const {
  http::Request post = media_http::request("POST", endpoint_);
  if (!media_http::add_key(post, key_, protocol_ == Protocol::Gemini)) co_return fail(texts::kBadKey);
  Json body = Json::object();
  auto user_text = [&] {
    Json content = Json::object();
    content["role"] = "user";
    return content;
  };
  if (protocol_ == Protocol::OpenAi) {
    body["model"] = model_;
    body["prompt"] = input.prompt;
    body["n"] = 1;
    if (input.size) body["size"] = *input.size;
  } else if (protocol_ == Protocol::DashScope) {
    body["model"] = model_;
    Json message = user_text();
    message["content"] = Json::array({Json::object({{"text", input.prompt}})});
    Json in = Json::object();
    in["messages"] = Json::array({std::move(message)});
    body["input"] = std::move(in);
    Json parameters = Json::object();
    parameters["n"] = 1;
    parameters["watermark"] = false;
    parameters["prompt_extend"] = true;
    if (input.size) {
      std::string size = *input.size;
      for (char& c : size) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == 'x') c = '*';
      }
      parameters["size"] = std::move(size);
    }
    body["parameters"] = std::move(parameters);
  } else {
    Json content = user_text();
    content["parts"] = Json::array({Json::object({{"text", input.prompt}})});
    body["contents"] = Json::array({std::move(content)});
    Json config = Json::object();
    config["responseModalities"] = Json::array({"TEXT", "IMAGE"});
    body["generationConfig"] = std::move(config);
  }
  post.headers.push_back({"Content-Type", "application/json", false});
  post.body = json::dump(body);
  auto received = co_await media_http::receive(*client_, std::move(post), kResponseCap);
  if (!received) co_return std::unexpected(received.error());
  auto answer = json::parse(*received);
  std::string().swap(*received);
  if (!answer) co_return fail(texts::kBadResponse);

  std::optional<std::string> address;
  std::optional<std::string> inline_data;
  if (protocol_ == Protocol::OpenAi) {
    const Json* first = first_of(json::get(*answer, "data"));
    auto b64 = first ? json::get_str(*first, "b64_json") : std::nullopt;
    auto link = first ? json::get_str(*first, "url") : std::nullopt;
    if (b64 && !b64->empty())
      inline_data = std::string(*b64);
    else if (link)
      address = std::string(*link);
    else
      co_return fail(texts::kNoImage);
  } else if (protocol_ == Protocol::DashScope) {
    const Json* output = json::get(*answer, "output");
    const Json* choices = output ? json::get(*output, "choices") : nullptr;
    if (choices && choices->is_array()) {
      for (const Json& choice : *choices) {
        const Json* message = json::get(choice, "message");
        const Json* content = message ? json::get(*message, "content") : nullptr;
        if (!content || !content->is_array()) continue;
        for (const Json& part : *content) {
          auto image = json::get_str(part, "image");
          if (image && !image->empty()) {
            address = std::string(*image);
            break;
          }
        }
        if (address) break;
      }
    }
    if (!address) co_return fail(texts::kDashScopeNoImage);
  } else {
    const Json* first = first_of(json::get(*answer, "candidates"));
    auto reason = first ? json::get_str(*first, "finishReason") : std::nullopt;
    if (!reason || *reason != "STOP") co_return fail(texts::kGeminiUnfinished);
    const Json* content = json::get(*first, "content");
    const Json* parts = content ? json::get(*content, "parts") : nullptr;
    if (parts && parts->is_array()) {
      for (const Json& part : *parts) {
        const Json* data = json::get(part, "inlineData");
        auto mime = data ? json::get_str(*data, "mimeType") : std::nullopt;
        if (!mime || !mime->starts_with("image/")) continue;
        auto bytes = json::get_str(*data, "data");
        if (!bytes) co_return fail(texts::kGeminiNoImage);
        inline_data = std::string(*bytes);
        break;
      }
    }
    if (!inline_data) co_return fail(texts::kGeminiNoImage);
  }
  answer->clear();
  std::string picture;
  if (inline_data) {
    auto decoded = decode(*inline_data);
    if (!decoded) co_return std::unexpected(decoded.error());
    picture = std::move(*decoded);
  } else {
    auto fetched = co_await media_http::download(client_, endpoint_, *address, kMaxPicture, settings_);
    if (!fetched) co_return std::unexpected(fetched.error());
    picture = std::move(*fetched);
  }
  co_return named(std::move(picture));
}

Result<std::string> decode(std::string_view base64) {
  auto bytes = tovira::platform::base64::decode(base64);
  if (!bytes) return fail(texts::kBadBase64);
  if (bytes->size() > kMaxPicture) return fail(texts::kTooLarge);
  return std::move(*bytes);
}

}  // namespace tovira_app_server::image_generation

// The description request of the vision fallback: the user's images go to the model of
// the vision role with one fixed instruction, and its answer, bounded and framed as
// untrusted observations, is what the main model reads in place of the pictures.
#include <exception>
#include <vector>

#include "agent_server/chat_model/completions.hpp"
#include "agent_server/chat_model/image.hpp"
#include "agent_server/chat_model/model.hpp"
#include "agent_server/vision/texts.hpp"
#include "agent_server/vision/vision.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::vision {

namespace async = tovira::platform::async;
namespace text = tovira::platform::text;
using tovira::platform::Result;
using Described = Result<std::string>;
using Resolved = Result<providers::ResolvedModel>;

namespace {

async::Task<std::optional<Resolved>> resolve_on_pool(async::Runtime* executor, providers::RoleModel model,
                                                     std::filesystem::path database) {
  auto job = [model = std::move(model), database = std::move(database)]() -> Resolved {
    return model.resolve(database);
  };
  try {
    if (!executor) co_return job();
    co_return co_await executor->spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The stream with its text collected; the round says whether the model called a tool.
struct Answer {
  std::expected<chat_model::Round, chat_model::ModelError> round;
  std::string text;
};

async::Task<Answer> stream_answer(std::shared_ptr<chat_model::ChatModel> model, chat_model::TokenUsage* usage) {
  chat_model::VisionText sink;
  auto round = co_await model->stream(*usage, sink);
  co_return Answer{std::move(round), sink.text()};
}

}  // namespace

async::Task<Described> Fallback::describe(Json images, chat_model::TokenUsage& usage, async::Runtime* executor,
                                          std::chrono::milliseconds limit) const {
  // Copied out first: the pool may finish the lookup after the caller stopped waiting.
  providers::RoleModel role = model;
  std::string model_id = model.model;
  auto resolved = co_await resolve_on_pool(executor, role, database);
  if (!resolved) co_return std::unexpected(std::string(texts::kLoadFailed));
  if (!*resolved) co_return std::unexpected(resolved->error());

  std::vector<std::string> entries;
  if (images.is_array()) {
    for (Json& entry : images) {
      if (!entry.is_string()) co_return std::unexpected(std::string(texts::kBadImage));
      entries.push_back(std::move(entry.get_ref<std::string&>()));
    }
  } else if (!images.is_null()) {
    co_return std::unexpected(std::string(texts::kBadImage));
  }
  std::size_t count = entries.size();
  auto pictures = chat_model::image::read_images(std::span<const std::string>(entries));
  if (!pictures) co_return std::unexpected(pictures.error());
  std::vector<std::string>().swap(entries);

  std::vector<chat_model::Message> conversation;
  conversation.push_back(chat_model::Message::text("user", texts::kInstruction, std::move(*pictures)));
  auto prepared = chat_model::ChatModel::prepare(**resolved, std::move(conversation), {});
  if (!prepared) co_return std::unexpected(prepared.error());
  auto request = std::make_shared<chat_model::ChatModel>(std::move(*prepared));

  auto raced = co_await async::with_deadline(stream_answer(request, &usage), async::deadline_after(limit));
  if (!raced.is_done()) co_return std::unexpected(std::string(texts::kTimedOut));
  Answer answer = std::move(raced).value();
  if (!answer.round) co_return std::unexpected(answer.round.error().message());
  std::string_view trimmed = text::trim(answer.text);
  if (!answer.round->tool_calls.empty() || trimmed.empty())
    co_return std::unexpected(std::string(texts::kNoDescription));
  co_return text::fill(texts::kHeader, {std::to_string(count), model_id, trimmed});
}

}  // namespace tovira_app_server::vision

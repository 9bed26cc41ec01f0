#include "agent_server/channels/wechat/media/receive.hpp"

#include "agent_server/channels/wechat/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/base64/base64.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::wechat::media {

namespace async = tovira::platform::async;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

async::Task<Result<void>> receive_one(const MediaItem& item, const Receiving& with, InboundMedia& into) {
  auto downloading = download(item, *with.client, with.media_base, with.media_domain);
  auto bytes = co_await std::move(downloading);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  if (item.kind == MediaItem::Kind::File) {
    into.files.emplace_back(item.file_name, std::move(*bytes));
    co_return Result<void>();
  }
  auto previewing = channels::media::image_preview(*with.executor, std::move(*bytes), with.cancel);
  auto preview = co_await std::move(previewing);
  if (!preview) co_return std::unexpected(std::move(preview).error());
  into.images.push_back(std::move(*preview));
  co_return Result<void>();
}

}  // namespace

async::Task<InboundMedia> receive(const std::vector<MediaItem>& items, std::string& message_text,
                                  const Receiving& with) {
  InboundMedia out;
  for (const auto& item : items) {
    auto work = receive_one(item, with, out);
    auto got = co_await async::select(with.cancel, std::move(work));
    if (!got.is_done()) break;
    auto result = std::move(got).value();
    if (!result) {
      message_text +=
          text::fill(texts::kMediaFailed,
                     {item.kind == MediaItem::Kind::Image ? texts::kImage : texts::kFile, result.error().message});
    }
  }
  co_return out;
}

}  // namespace tovira_app_server::channels::wechat::media

/*
 * Turns a downloaded image into Base64 preview text on a blocking thread, passing the decoder's
 * refusal on unchanged and adding one of its own for an oversized preview.
 */
#include "agent_server/agent_tools/view_image.hpp"
#include "agent_server/channels/media/media.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base64/base64.hpp"

namespace tovira_app_server::channels::media {

using tovira::platform::Result;

namespace {

Result<std::string> preview_job(std::string bytes, const tovira::platform::async::CancellationToken& cancel) {
  auto made = agent_tools::view_image::preview(bytes, cancel);
  // Swapping gives up the buffer itself, where clear() may keep its capacity.
  std::string().swap(bytes);  // the image goes before the result is encoded
  if (!made) return std::unexpected(made.error());
  // The bound counts JPEG bytes, not Base64 text: exactly 2,097,152 bytes still pass and encode to
  // 2,796,204 characters.
  if (made->first.size() > kMaxPreviewBytes) return std::unexpected(std::string(kPreviewTooLarge));
  return tovira::platform::base64::encode(made->first);
}

}  // namespace

tovira::platform::async::Task<Result<std::string>> image_preview(tovira::platform::async::Runtime& executor,
                                                                 std::string bytes,
                                                                 tovira::platform::async::CancellationToken cancel) {
  // The coroutine keeps only a reference to `executor`, so the runtime must still exist when this
  // runs.
  co_return co_await executor.spawn_blocking(&preview_job, std::move(bytes), std::move(cancel));
}

}  // namespace tovira_app_server::channels::media

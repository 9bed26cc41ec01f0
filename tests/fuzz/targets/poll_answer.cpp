// The channels' bounded reader of poll answers: any bytes in any chunking give the same
// answer (its ending, kept values, elements and their marks) as the same bytes given at once,
// within its bounds; then the answer is read as Telegram and the WeChat relay read theirs.
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_server/channels/poll/reader.hpp"
#include "agent_server/channels/telegram/api.hpp"
#include "agent_server/channels/wechat/transport/message.hpp"
#include "agent_server/channels/wechat/transport/records.hpp"
#include "tests/fuzz/support/target.hpp"

namespace reader = tovira_app_server::channels::poll;
namespace telegram = tovira_app_server::channels::telegram;
namespace transport = tovira_app_server::channels::wechat::transport;

namespace {

// The answer as text, for comparing two reads of it.
std::string seen(const reader::Answer& a) {
  std::string out = std::to_string(static_cast<int>(a.ending)) + '/' + std::to_string(static_cast<int>(a.list));
  for (const auto& [key, value] : a.kept) out += '\0' + key + '=' + (value.too_large ? "<large>" : value.text);
  for (const auto& item : a.items) {
    out += '\1' + (item.value.too_large ? std::string("<large>") : item.value.text) + (item.whole ? "" : "<cut>");
    for (const auto& [key, value] : item.marks) out += '\2' + key + '=' + value;
  }
  return out;
}

reader::Answer read(const reader::Shape& shape, const reader::Limits& limits,
                    const std::vector<std::string_view>& pieces) {
  reader::Reader r(shape, limits);
  for (auto piece : pieces)
    if (!r.feed(piece)) break;
  return r.finish();
}

}  // namespace

TOVIRA_FUZZ_TARGET(poll_answer) {
  tovira::fuzz::Bytes bytes(input);
  std::uint8_t seed = bytes.byte();
  std::string_view body = bytes.rest();
  // Small bounds, so that elements too large, batches too large and answers cut all occur.
  const reader::Limits limits{64, 256, 4096};
  for (const reader::Shape& shape : {telegram::updates_shape(), transport::updates_shape()}) {
    auto whole = read(shape, limits, {body});
    auto pieces = read(shape, limits, tovira::fuzz::chunks(body, seed));
    if (seen(whole) != seen(pieces)) std::abort();
  }
  std::optional<std::int64_t> first;
  (void)telegram::updates_of_answer(read(telegram::updates_shape(), telegram::updates_limits(), {body}), &first);
  transport::Updates updates;
  if (transport::read_updates(read(transport::updates_shape(), transport::updates_limits(), {body}), updates)) {
    std::size_t position = 0;
    for (const auto& item : updates.msgs) {
      if (auto object = transport::message_object(item))
        (void)transport::Message::read(*object, updates.get_updates_buf, position);
      (void)transport::sender_of(item);
      ++position;
    }
  }
}

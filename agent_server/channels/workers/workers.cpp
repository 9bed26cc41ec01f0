#include "agent_server/channels/workers/workers.hpp"

#include "agent_server/channels/wechat/transport/supervisor.hpp"
#include "agent_server/channels/workers/builtin.hpp"

#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/dingtalk/dingtalk.hpp"
#include "agent_server/channels/feishu/feishu.hpp"
#include "agent_server/channels/wecom/wecom.hpp"
#include "agent_server/channels/workers/supervisor.hpp"
#include "agent_server/channels/telegram/supervisor.hpp"

#include "platform/async/cancelled.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"

namespace tovira_app_server::channels::workers {

Json status_document(const Kind& kind, std::string_view plugin_uuid, std::string_view connection_id,
                     std::string_view connection_name, std::string_view state, uint32_t attempts,
                     std::string_view last_error) {
  Json doc = Json::object();
  doc["pluginUuid"] = plugin_uuid;
  doc["pluginName"] = kind.display_name;
  doc["channelId"] = kind.channel_id;
  doc["displayName"] = kind.display_name;
  doc["connectionId"] = connection_id;
  doc["connectionName"] = connection_name;
  doc["state"] = state;
  doc["attempts"] = attempts;
  doc["lastError"] = last_error;
  return doc;
}

async::Task<bool> pause(async::CancellationToken token, std::chrono::milliseconds delay) {
  auto slept = co_await async::select(token, async::sleep(delay));
  co_return slept.is_done();
}

async::Task<void> WorkerTask::wait() const { co_await async::cancelled(ended_); }

namespace {

// Marks the task ended when the coroutine's frame goes, whether it ran to its end, failed
// or was dropped before it started.
struct EndMark {
  async::CancellationToken ended;
  explicit EndMark(async::CancellationToken t) : ended(std::move(t)) {}
  EndMark(EndMark&& other) noexcept : ended(other.ended), armed(other.armed) { other.armed = false; }
  EndMark(const EndMark&) = delete;
  ~EndMark() {
    if (armed) ended.cancel();
  }
  bool armed = true;
};

async::Task<void> run_marked(async::Task<void> body, EndMark mark) {
  (void)mark;
  co_await std::move(body);
}

}  // namespace

WorkerTask spawn_task(async::Runtime& executor, async::Task<void> body) {
  WorkerTask task;
  // Built outside any co_await expression: the mark is a parameter of the frame.
  async::Task<void> marked = run_marked(std::move(body), EndMark(task.ended_));
  executor.spawn(std::move(marked));
  return task;
}

ClientSettings http_client() { return ClientSettings{}; }

void publish(const Store& store, const std::string& connection_id, Json document) {
  store.set_status(connection_id, std::move(document));
}

const Bundle* bundle_for(std::string_view channel_id) {
  for (const Bundle* bundle : BUNDLES())
    if (bundle->channel() == channel_id) return bundle;
  return nullptr;
}

// Each of the five kinds enters here with its transport's worker factory.
std::vector<Supervisor> builtin_supervisors() {
  return {telegram::supervisor(), wechat::transport::supervisor(), wecom::supervisor(), feishu::supervisor(),
          dingtalk::supervisor()};
}

}  // namespace tovira_app_server::channels::workers

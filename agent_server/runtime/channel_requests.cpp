// The page's requests on the chat channels: the "channel/…" requests and the WeChat sign-in,
// answered by the channel store. Dispatch runs on a blocking thread, so the store's SQLite
// work holds only that thread; the sign-in waits for the relay off the request tables.
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/channels/wechat/login.hpp"
#include "agent_server/channels/workers/builtin.hpp"
#include "agent_server/runtime/internal/methods.hpp"
#include "agent_server/runtime/params.hpp"
#include "agent_server/runtime/runtime.hpp"

namespace tovira_app_server::runtime {

namespace ch = tovira_app_server::channels;
using tovira::platform::Result;

WithChannels RuntimeBuilder::with_desktop_channels() && {
  if (!rt_.database_) return {std::move(rt_), std::nullopt};
  auto store = std::make_shared<ch::Store>(*rt_.database_);
  if (auto migrated = store->migrate_existing(); !migrated) return {std::move(rt_), std::move(migrated.error())};
  rt_.channels_ = std::move(store);
  // Supervisors given before (tests) are kept; otherwise those of the built transports.
  if (!rt_.channel_supervisors_)
    rt_.channel_supervisors_ =
        std::make_shared<const std::vector<ChannelSupervisor>>(channels::workers::builtin_supervisors());
  return {std::move(rt_), std::nullopt};
}

namespace {

using rpc::optional;
using rpc::required;

rpc::Answer<Json> refused_as_invalid(Result<Json> out) {
  if (!out) return std::unexpected(rpc::Error::invalid_params(std::move(out.error().message)));
  return std::move(*out);
}

bool with_channels(const Call& c) { return c.rt.stores().channels() != nullptr; }

// The chat a binding names, as the page lists it.
Shape chat_key() {
  return Shape::object({required("pluginUuid", Shape::of(kString)), required("channelId", Shape::of(kString)),
                        required("connectionId", Shape::of(kString)), required("externalKey", Shape::of(kString))});
}

Shape approval_of(Shape key) {
  key.members.push_back(required("providerId", Shape::of(kInteger)));
  key.members.push_back(required("model", Shape::of(kString)));
  key.members.push_back(required("approvalPolicy", Shape::of(kString)));
  key.members.push_back(optional("allowedSenders", Shape::array_of(Shape::of(kString))));
  key.members.push_back(optional("allowedTools", Shape::array_of(Shape::of(kString))));
  return key;
}

// A request whose params the channel store reads; `shape` is what it takes.
struct KeyParams {
  Json params;
  static rpc::Answer<KeyParams> read(rpc::Reader& r) { return KeyParams{r.whole(chat_key())}; }
};
struct AuthorizeParams {
  Json params;
  static rpc::Answer<AuthorizeParams> read(rpc::Reader& r) { return AuthorizeParams{r.whole(approval_of(chat_key()))}; }
};
struct CreateParams {
  Json params;
  static rpc::Answer<CreateParams> read(rpc::Reader& r) {
    return CreateParams{
        r.whole(Shape::object({required("pluginUuid", Shape::of(kString)), optional("name", Shape::of(kString))}))};
  }
};
struct RenameParams {
  Json params;
  static rpc::Answer<RenameParams> read(rpc::Reader& r) {
    return RenameParams{
        r.whole(Shape::object({required("uuid", Shape::of(kString)), required("name", Shape::of(kString))}))};
  }
};
struct ConnectionParams {
  Json params;
  static rpc::Answer<ConnectionParams> read(rpc::Reader& r) {
    return ConnectionParams{r.whole(Shape::object({required("uuid", Shape::of(kString))}))};
  }
};

// The sign-in's own params, checked by the sign-in's reader before anything is asked of the
// relay: params it cannot read are the page's to mend.
template <ch::wechat::LoginStep step>
struct LoginParams {
  Json params;
  static rpc::Answer<LoginParams> read(rpc::Reader& r) {
    LoginParams out{
        r.whole(Shape::object({required("uuid", Shape::of(kString)), optional("connectionId", Shape::of(kString)),
                               optional("token", Shape::of(kString))}))};
    if (r.describing()) return out;
    TRY(rpc::readable(ch::wechat::LoginRequest::read(step, out.params)));
    return out;
  }
};
using StartParams = LoginParams<ch::wechat::LoginStep::Start>;
using PollParams = LoginParams<ch::wechat::LoginStep::Poll>;

tovira::platform::async::Task<rpc::Answer<Json>> answer_login(ch::Store store, ch::wechat::LoginStep step,
                                                              Json params) {
  // The task is made first: a temporary (the default endpoints) in the same full-expression
  // as a co_await is destroyed twice by g++ 12.
  ch::wechat::Endpoints endpoints;
  auto task = ch::wechat::login(std::move(store), step, std::move(params), std::move(endpoints));
  auto result = co_await std::move(task);
  if (!result) co_return std::unexpected(rpc::Error::internal(result.error().message));
  co_return std::move(*result);
}

// The relay is asked off the server's loop; an error text is answered as an internal error.
Deferred login(const Call& c, ch::wechat::LoginStep step, Json params) {
  return deferred(answer_login(*c.rt.stores().channels(), step, std::move(params)));
}

Shape empty() { return Shape::object({}); }

Shape connection_view() {
  return Shape::object({required("uuid", Shape::of(kString)), required("name", Shape::of(kString)),
                        required("missingConfig", Shape::array_of(Shape::of(kString)))});
}

}  // namespace

void bind_channel_methods(Rows& rows) {
  rows.bind<rpc::NoParams, Json>("channel/status",
                                 [](const Call& c, const rpc::NoParams&) {
                                   return refused_as_invalid(c.rt.stores().channels()->status_view());
                                 })
      .needs(with_channels)
      .answers(Shape::object({required("channels", Shape::array_of(Shape::of(kObject)))}));
  rows.bind<rpc::NoParams, Json>("channel/bindings",
                                 [](const Call& c, const rpc::NoParams&) {
                                   return refused_as_invalid(c.rt.stores().channels()->bindings_view());
                                 })
      .needs(with_channels)
      .answers(Shape::object({required("bindings", Shape::array_of(Shape::of(kObject)))}));
  rows.bind<AuthorizeParams, Json>("channel/authorize",
                                   [](const Call& c, const AuthorizeParams& p) {
                                     return refused_as_invalid(c.rt.stores().channels()->authorize(p.params));
                                   })
      .needs(with_channels)
      .answers(empty());
  rows.bind<KeyParams, Json>("channel/revoke",
                             [](const Call& c, const KeyParams& p) {
                               return refused_as_invalid(c.rt.stores().channels()->revoke(p.params));
                             })
      .needs(with_channels)
      .answers(empty());
  rows.bind<CreateParams, Json>("channel/connectionCreate",
                                [](const Call& c, const CreateParams& p) {
                                  return refused_as_invalid(c.rt.stores().channels()->create_connection(p.params));
                                })
      .needs(with_channels)
      .answers(connection_view());
  rows.bind<RenameParams, Json>("channel/connectionRename",
                                [](const Call& c, const RenameParams& p) {
                                  return refused_as_invalid(c.rt.stores().channels()->rename_connection(p.params));
                                })
      .needs(with_channels)
      .answers(empty());
  rows.bind<ConnectionParams, Json>("channel/connectionDelete",
                                    [](const Call& c, const ConnectionParams& p) {
                                      return refused_as_invalid(c.rt.stores().channels()->delete_connection(p.params));
                                    })
      .needs(with_channels)
      .answers(empty());
  rows.bind<StartParams, Json>(
          "wechat/loginStart",
          [](const Call& c, StartParams&& p) { return login(c, ch::wechat::LoginStep::Start, std::move(p.params)); })
      .needs(with_channels)
      .answers(Shape::object({required("token", Shape::of(kString)), required("image", Shape::of(kString))}));
  rows.bind<PollParams, Json>(
          "wechat/loginPoll",
          [](const Call& c, PollParams&& p) { return login(c, ch::wechat::LoginStep::Poll, std::move(p.params)); })
      .needs(with_channels)
      .answers(Shape::object({required("status", Shape::of(kString)), optional("saved", Shape::of(kBoolean)),
                              optional("connectionId", Shape::of(kString))}));
}

}  // namespace tovira_app_server::runtime

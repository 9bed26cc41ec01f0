// The page's requests on the built-in e-mail plugin, answered from the application
// database's plugin settings. They run on a blocking thread, so the account test's network
// work (at most its time limit) holds only that thread.
#include "agent_server/mail/desktop.hpp"
#include "agent_server/runtime/internal/plugins.hpp"

namespace tovira_app_server::runtime::plugins {

namespace {

using Mail = mail::desktop::Desktop;

rpc::Answer<Json> answered(tovira::platform::Result<Json> result) {
  if (!result) return std::unexpected(rpc::Error::invalid_params(result.error().message));
  return std::move(*result);
}

}  // namespace

rpc::Answer<Json> mail_listing(const Path& database) {
  return answered(Mail(database).request_checked(Mail::Operation::List, Json::object(), std::nullopt, false));
}

rpc::Answer<Json> mail_config(const Path& database, const Json& params) {
  return answered(Mail(database).request_checked(Mail::Operation::Config, params, std::nullopt, false));
}

rpc::Answer<Json> mail_toggle(const Path& database, const Json& params) {
  return answered(Mail(database).request_checked(Mail::Operation::Toggle, params, std::nullopt, false));
}

rpc::Answer<Json> mail_save(const Path& database, const Json& params) {
  return answered(Mail(database).request_checked(Mail::Operation::SaveEmail, params, std::nullopt, false));
}

rpc::Answer<Json> mail_test(const Path& database, const Json& params) {
  return answered(Mail(database).email_test(params));
}

}  // namespace tovira_app_server::runtime::plugins

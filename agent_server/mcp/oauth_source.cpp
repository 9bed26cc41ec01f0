/*
 * Adapts the OAuth manager to the BearerSource interface. Source awaits the manager's bearer,
 * passes an error on unchanged and wraps a token in Held, which forwards each call to the
 * oauth::Bearer and so to the shared state.
 */
#include "agent_server/mcp/oauth_source.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp::oauth {

namespace async = tovira::platform::async;
using tovira::platform::Result;

namespace {

class Held final : public mcp::Bearer {
 public:
  explicit Held(oauth::Bearer bearer) : bearer_(std::move(bearer)) {}
  std::string access_token() const override { return bearer_.token(); }
  // Passes no challenge, so the manager marks the token refused but learns no metadata address
  // here.
  void reject() override { bearer_.reject(); }
  bool is_current() const override { return bearer_.is_current(); }

 private:
  oauth::Bearer bearer_;
};

class Source final : public BearerSource {
 public:
  explicit Source(Manager manager) : manager_(std::move(manager)) {}
  async::Task<Result<std::shared_ptr<mcp::Bearer>>> bearer(std::string url) override {
    auto got = co_await manager_.bearer(std::move(url));
    if (!got) co_return std::unexpected(got.error());
    co_return std::make_shared<Held>(std::move(*got));
  }

 private:
  Manager manager_;
};

}  // namespace

std::shared_ptr<BearerSource> bearer_source(Manager manager) { return std::make_shared<Source>(std::move(manager)); }

}  // namespace tovira_app_server::mcp::oauth

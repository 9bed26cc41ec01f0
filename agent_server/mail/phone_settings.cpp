#include "agent_server/mail/phone_settings.hpp"

#include <array>

#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "agent_server/mail/texts.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::mail {

namespace jsonp = tovira::platform::json;
using Json = jsonp::Json;
using tovira::platform::fail;

namespace {

constexpr std::array<std::string_view, 8> kKeys{"Address",  "Name",     "Username", "Password",
                                                "IMAPHost", "IMAPPort", "SMTPHost", "SMTPPort"};

bool read_port(const Json& v, std::uint16_t& out) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) {
    out = 0;
    return true;
  }
  if (!jsonp::is_integer(v)) return false;
  auto n = jsonp::as_u64(v);
  if (!n || *n > 65535) return false;
  out = static_cast<std::uint16_t>(*n);
  return true;
}

bool read_field(Account& a, std::size_t index, const Json& v) {
  std::string* strings[] = {&a.address,   &a.name, &a.username,  &a.password,
                            &a.imap_host, nullptr, &a.smtp_host, nullptr};
  if (index == 5) return read_port(v, a.imap_port);
  if (index == 7) return read_port(v, a.smtp_port);
  if (!v.is_string()) return false;
  *strings[index] = v.get<std::string>();
  return true;
}

bool read_account(const Json& v, Account& a) {
  if (v.is_array()) {
    if (v.size() > kKeys.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!read_field(a, i, v[i])) return false;
    return true;
  }
  if (!v.is_object()) return false;
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (const Json* f = jsonp::get(v, kKeys[i]); f && !read_field(a, i, *f)) return false;
  return true;
}

bool read_state(const Json& v, State& s) {
  const Json* accounts = nullptr;
  const Json* selected = nullptr;
  if (v.is_array()) {
    if (v.size() > 2) return false;
    if (v.size() > 0) accounts = &v[0];
    if (v.size() > 1) selected = &v[1];
  } else if (v.is_object()) {
    accounts = jsonp::get(v, "accounts");
    selected = jsonp::get(v, "selected");
  } else {
    return false;
  }
  if (accounts) {
    if (!accounts->is_array()) return false;
    for (const auto& item : *accounts) {
      Account a;
      if (!read_account(item, a)) return false;
      s.accounts.push_back(std::move(a));
    }
  }
  if (selected) {
    if (!selected->is_string()) return false;
    s.selected = selected->get<std::string>();
  }
  return true;
}

}  // namespace

std::optional<Account> State::selected_account() const {
  for (const auto& a : accounts)
    if (a.address == selected && !a.password.empty()) return a;
  return std::nullopt;
}

Result<State> State::parse(std::string_view text) {
  auto parsed = jsonp::parse_strict(text);  // a repeated key is an error
  State s;
  if (!parsed || !read_state(*parsed, s)) return fail(std::string(texts::kInvalidStoredSettings));
  return s;
}

Result<State> Settings::load() const {
  auto opened = plugin_configs::open(database_, false);
  if (!opened) return fail(opened.error().message);
  if (!*opened) return State{};
  auto value = plugin_configs::read(database_, **opened, {"mobile-mail", "", "accounts"});
  if (!value) return fail(value.error().message);
  if (!*value) return State{};
  return State::parse(**value);
}

}  // namespace tovira_app_server::mail

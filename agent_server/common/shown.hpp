// A text of the server's in the form the page shows in the user's language. Besides the
// finished text, which is Chinese and is what the model and stored records read, the page
// gets the text's template, its key, and the values put into it: each value is shown as it
// is, or is itself a text of the server's ({"key", "args"}) shown in the page's language in
// turn. A text that carries no key is shown as it came.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace tovira_app_server::common {

class Shown {
 public:
  using Json = tovira::platform::json::Json;

  Shown() = default;
  // A fixed text (no values) or a template ("{}" where a value goes) with its values.
  explicit Shown(std::string key, Json args = Json::array()) : key_(std::move(key)), args_(std::move(args)) {
    if (!args_.is_array()) args_ = Json::array();
  }

  // `count` values joined by a fixed piece of the server's ("、", "\n", or nothing at all: a
  // text followed by notes), the values given with `with` in order. The page shows each piece
  // in its language, and the values each as they are.
  static Shown joined(std::string_view piece, std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) key += piece;
      key += "{}";
    }
    return Shown(std::move(key));
  }

  // A text shown as it is (what a command printed) followed by notes of the server's.
  static Shown followed(std::string_view text, const std::vector<Shown>& notes) {
    Shown out = joined("", notes.size() + 1);
    out.with(text);
    for (const Shown& note : notes) out.with(note);
    return out;
  }

  // A value that is one of the server's texts, filled into another one.
  Shown& with(const Shown& text) {
    args_.push_back(text.nested());
    return *this;
  }
  // A value shown as it is: a path, a name, a number, what a peer or the model wrote.
  Shown& with(std::string_view value) {
    args_.push_back(std::string(value));
    return *this;
  }

  const std::string& key() const { return key_; }
  const Json& args() const { return args_; }

  // The finished text: the template with its values put in, in order.
  std::string text() const {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < key_.size(); ++i) {
      if (key_[i] == '{' && i + 1 < key_.size() && key_[i + 1] == '}' && next < args_.size()) {
        out += value_text(args_[next++]);
        ++i;
      } else {
        out += key_[i];
      }
    }
    return out;
  }

  // The form of a value filled into another text.
  Json nested() const {
    Json o = Json::object();
    o["key"] = key_;
    if (!args_.empty()) o["args"] = args_;
    return o;
  }

  // Puts "<field>Key" and, when there are values, "<field>Args" into a reply or item that
  // already holds the finished text under `field`.
  void put(Json& object, std::string_view field) const {
    std::string name(field);
    object[name + "Key"] = key_;
    if (!args_.empty()) object[name + "Args"] = args_;
  }

 private:
  static std::string value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object() && v.contains("key") && v["key"].is_string()) {
      const Json* args = v.contains("args") ? &v["args"] : nullptr;
      return Shown(v["key"].get<std::string>(), args ? *args : Json::array()).text();
    }
    return v.dump();
  }

  std::string key_;
  Json args_ = Json::array();
};

}  // namespace tovira_app_server::common

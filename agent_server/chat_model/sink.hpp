// How streamed output leaves the model client: one StreamDelta at a time to a caller's
// callback, borrowed for the duration of the call. The callback cannot fail.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tovira_app_server::chat_model {

struct StreamDelta {
  // Text: the answer. Reasoning: reasoning-summary text that is shown. Hidden: reasoning the
  // protocol streams but the page never shows (thinking blocks, thought parts, raw reasoning
  // text); it is handed on only so that it counts against the reply's bounds as text does.
  enum class Kind : unsigned char { Text, Reasoning, Hidden };
  Kind kind;
  std::string_view text;
};

// A non-owning reference to a callable; the callable must outlive every call. Copying it
// never allocates, so a delta costs one indirect call.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)
  noexcept  // NOLINT: implicit on purpose, like a plain function pointer
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

using DeltaCallback = FunctionRef<void(const StreamDelta&)>;

// The sinks a reading lends its decoders: answer text (which also records that text was
// seen in this stream), reasoning-summary text, and reasoning that is never shown.
class DeltaSink {
 public:
  explicit DeltaSink(DeltaCallback callback) : callback_(callback) {}
  void text(std::string_view piece) {
    if (piece.empty()) return;
    emitted_ = true;
    callback_(StreamDelta{StreamDelta::Kind::Text, piece});
  }
  void reasoning(std::string_view piece) { callback_(StreamDelta{StreamDelta::Kind::Reasoning, piece}); }
  void hidden(std::string_view piece) {
    if (!piece.empty()) callback_(StreamDelta{StreamDelta::Kind::Hidden, piece});
  }
  bool text_emitted() const { return emitted_; }
  void set_text_emitted() { emitted_ = true; }

 private:
  DeltaCallback callback_;
  bool emitted_ = false;
};

}  // namespace tovira_app_server::chat_model

// The compound (OLE) file of the Office 97-2003 formats, opened over borrowed bytes (libgsf),
// and its streams read whole through `read_expanded`. The Word, PowerPoint and Excel readers
// all open theirs here, so each fault of the file is said the same way by every one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace tovira_app_server::attachments::document {

class Compound {
 public:
  // The bytes must outlive the file.
  static tovira::platform::Result<Compound> open(std::string_view bytes);
  Compound(Compound&&) noexcept;
  Compound& operator=(Compound&&) noexcept;
  ~Compound();

  // Whether the root holds a stream of that name (without a leading slash).
  bool has(std::string_view name) const;
  // That stream's bytes; a missing stream and one that cannot be read fail with texts of
  // their own.
  tovira::platform::Result<std::string> stream(std::string_view name) const;

 private:
  struct State;
  explicit Compound(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tovira_app_server::attachments::document

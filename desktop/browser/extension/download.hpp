// Downloads the user's browser makes for an extension session: the extension downloads a
// link on behalf of the session's tab and reports the finished file, which is checked on
// the local disk. A Transfer guards one watched download: however it ends, the extension
// is told to release it (after a verified completion) or to cancel it (in every other case).
#pragma once

#include <chrono>
#include <string>

#include "desktop/browser/extension/bridge.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::browser::extension::download {

class Transfer {
 public:
  Transfer(Peer peer, std::string watch_id, tovira::platform::async::Runtime& runtime);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Starts the closing request on the runtime and returns at once.
  ~Transfer();
  void finished() { released_ = true; }
  const std::string& watch_id() const { return watch_id_; }

 private:
  Peer peer_;
  std::string watch_id_;
  tovira::platform::async::Runtime& runtime_;
  bool released_ = false;
};

struct Limits {
  std::chrono::milliseconds total{60000};
  std::chrono::milliseconds poll{200};
};

// The success text for the model, or a failure text.
tovira::platform::async::Task<tovira::platform::Result<std::string>> save(tovira::platform::async::Runtime& runtime,
                                                                          Peer peer, std::uint64_t tab,
                                                                          tovira::platform::url::Url page,
                                                                          tovira::platform::url::Url link,
                                                                          Limits limits = {});

}  // namespace tovira_desktop::browser::extension::download

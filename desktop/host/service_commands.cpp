#include "desktop/host/service_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "desktop/host/command_runner.hpp"
#include "desktop/host/pool.hpp"
#include "desktop/host/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::service_commands {

namespace async = tovira::platform::async;
using tovira::platform::Result;
using tovira::platform::fs::os_error;

namespace {

std::string temporary_name() {
  static const char* kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string random = tovira::platform::crypto::random_bytes(6);
  std::string out = ".tmp";
  for (unsigned char c : random) out.push_back(kAlphabet[c % 62]);
  return out;
}

}  // namespace

Result<void> save_bytes(const Path& target, std::string_view bytes) {
  Path parent = target.parent_path();
  if (parent.empty() || target.filename().empty()) return std::unexpected(std::string(texts::kSavePathInvalid));
  Path tmp = parent / temporary_name();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto abandon = [&](std::string error) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(os_error(errno) + " when writing to " + tmp.string());
    done += static_cast<std::size_t>(n);
  }
  // The saved file is the user's: it gets the usual mode for a new document.
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0 || ::fsync(fd) != 0) return abandon(os_error(errno));
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string error = os_error(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(tovira::platform::text::fill(texts::kPersistFailed, error));
  }
  return {};
}

void save_attachment(DesktopHost& host, std::string session_id, std::string id, shell::Responder responder) {
  auto runtime = host.runtime;
  DesktopHost* h = &host;
  host.executor->spawn([h, runtime, responder, session_id = std::move(session_id),
                        id = std::move(id)]() mutable -> async::Task<void> {
    Result<tovira_app_server::attachments::Original> original = std::unexpected(std::string(texts::kJobLost));
    try {
      // Named first: a capturing lambda in the same full-expression as a co_await is
      // destroyed twice by g++ 12.
      auto read = [runtime, session_id, id]() {
        return runtime.desktop_services().attachment_original(session_id, id);
      };
      original = co_await h->executor->spawn_blocking(std::move(read));
    } catch (const std::exception&) {
      original = std::unexpected(std::string(texts::kJobLost));
    }
    if (!original) {
      responder.reject(original.error().message);
      co_return;
    }
    auto held = std::make_shared<tovira_app_server::attachments::Original>(std::move(*original));
    shell::Shell::run_on_main([h, held, responder]() {
      shell::Shell::save_file("", {}, held->name,
                              [h, held, responder](std::optional<std::string> path, std::optional<std::string> error) {
                                if (error) {
                                  responder.reject(*error);
                                  return;
                                }
                                if (!path) {
                                  responder.resolve(nullptr);
                                  return;
                                }
                                answer_on_pool(
                                    *h, responder,
                                    [held, target = Path(*path)]() -> Result<Json> {
                                      TRY(save_bytes(target, held->bytes));
                                      return Json(nullptr);
                                    },
                                    texts::kJobLost);
                              });
    });
  });
}

void stage_audio(DesktopHost& host, std::string name, std::string data, shell::Responder responder) {
  auto runtime = host.runtime;
  answer_on_pool(
      host, responder,
      [runtime, name = std::move(name), data = std::move(data)]() -> Result<Json> {
        return Json(TRY(runtime.desktop_services().stage_audio(name, data)));
      },
      texts::kSaveAudioFailed);
}

void transcribe_voice(DesktopHost& host, std::string bytes, shell::Responder responder) {
  auto runtime = host.runtime;
  host.executor->spawn([runtime, responder, bytes = std::move(bytes)]() mutable -> async::Task<void> {
    auto text = co_await runtime.desktop_services().transcribe_recording(std::move(bytes));
    if (text)
      responder.resolve(*text);
    else
      responder.reject(text.error().message);
  });
}

void run_command(DesktopHost& host, shell::Window window, std::string id, std::string session_id, std::string command,
                 shell::Responder responder) {
  auto runtime = host.runtime;
  DesktopHost* h = &host;
  host.executor->spawn([h, runtime, window, responder, id = std::move(id), session_id = std::move(session_id),
                        command = std::move(command)]() mutable -> async::Task<void> {
    Result<Path> directory = std::unexpected(std::string(texts::kWorkspaceLost));
    try {
      auto lookup = [runtime, session_id]() { return runtime.desktop_services().command_workspace(session_id); };
      directory = co_await h->executor->spawn_blocking(std::move(lookup));
    } catch (const std::exception&) {
      directory = std::unexpected(std::string(texts::kWorkspaceLost));
    }
    if (!directory) {
      responder.reject(directory.error().message);
      co_return;
    }
    // The page may have left the application's origin while the folder was looked up; the
    // window is asked again on the GTK thread, which alone may read its page.
    shell::Shell::run_on_main([h, window, responder, id = std::move(id), session_id = std::move(session_id),
                               command = std::move(command), directory = std::move(*directory)]() {
      if (auto ok = verify_window(window); !ok) {
        responder.reject(ok.error().message);
        return;
      }
      if (h->quitting.load()) {
        responder.reject(texts::kQuitting);
        return;
      }
      auto emit = [window](const Json& e) { window.emit("tovira://command", e); };
      auto started = command_runner::start(h->jobs, *h->executor, emit, id, session_id, command, directory);
      if (!started) {
        responder.reject(started.error().message);
        return;
      }
      responder.resolve(true);
    });
  });
}

void stop_command(DesktopHost& host, std::string id, std::string session_id, shell::Responder responder) {
  auto jobs = host.jobs;
  answer_on_pool(
      host, responder,
      [jobs, id = std::move(id), session_id = std::move(session_id)]() -> Result<Json> {
        return Json(command_runner::stop(*jobs, id, session_id));
      },
      texts::kStopFailed);
}

}  // namespace tovira_desktop::service_commands

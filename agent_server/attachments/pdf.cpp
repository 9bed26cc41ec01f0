#include "agent_server/attachments/pdf.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "agent_server/attachments/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/intake/intake.hpp"

namespace tovira_app_server::attachments::document {

using tovira::platform::Result;

namespace {

constexpr std::size_t kMaxPageText = 8'388'608;
// The cache of page texts: a few documents, a bounded amount of text.
constexpr std::size_t kCachedDocuments = 8;
constexpr std::size_t kCachedBytes = 64u << 20;
constexpr int kPollMs = 50;

void quiet(const std::string&, void*) {}

bool blank(std::string_view text) {
  // Unicode white space: ASCII blanks, NBSP, the U+2000 block, line and paragraph
  // separators, ideographic space and the like.
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
    } else if (text.substr(i, 2) == "\xC2\xA0" || text.substr(i, 2) == "\xC2\x85") {
      i += 2;
    } else if (text.substr(i, 3) == "\xE3\x80\x80" || text.substr(i, 3) == "\xE1\x9A\x80" ||
               (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
                ((static_cast<unsigned char>(text[i + 2]) <= 0x8A) || text[i + 2] == '\xA8' || text[i + 2] == '\xA9' ||
                 text[i + 2] == '\xAF')) ||
               text.substr(i, 3) == "\xE2\x81\x9F") {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// What the reading child sends, record by record:
//   'E' code(1)                     the document did not load (1), is locked (2), ran out of memory (3)
//   'H' pages(4)                    the document loaded and has that many pages
//   'P' index(4) kind(1) length(4)  one page: text (0), over the page limit (1), unreadable (2)
//   'Z'                             the window is complete
enum : char { kError = 'E', kHeader = 'H', kPage = 'P', kEnd = 'Z' };
enum : uint8_t { kText = 0, kTooLong = 1, kUnreadable = 2 };
enum : uint8_t { kNotLoaded = 1, kLocked = 2, kOutOfMemory = 3 };

struct PageText {
  uint8_t kind = kText;
  std::string text;
};

struct Window {
  std::optional<uint8_t> error;
  std::optional<std::size_t> pages;
  std::map<std::size_t, PageText> texts;
  bool complete = false;
};

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get_u32(std::string_view in, std::size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The virtual size of this process in bytes, read without allocating.
std::size_t address_space() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[64] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  std::size_t pages = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pages = pages * 10 + std::size_t(buf[i] - '0');
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The reading child: a forked copy of this process that touches nothing but poppler, the
// pipe and its own limits, and ends with _exit.
[[noreturn]] void read_in_child(int fd, std::string_view bytes, std::size_t first, const PdfLimits& limits,
                                pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  // Only its own pipe stays open: a copy of another read's pipe, taken by a fork from another
  // thread, would keep that read from seeing its child's end.
  if (fd != 3) {
    if (::dup2(fd, 3) < 0) ::_exit(1);
    fd = 3;
  }
  ::close_range(4, ~0U, 0);
  // What this copy may grow by: its inherited mappings count against an address-space
  // limit, so the limit is set above what it has already.
  if (std::size_t now = address_space()) {
    rlimit as{now + limits.memory, now + limits.memory};
    ::setrlimit(RLIMIT_AS, &as);
  }
  rlim_t cpu = static_cast<rlim_t>(limits.time.count() / 1000 + 2);
  rlimit cpu_limit{cpu, cpu};
  ::setrlimit(RLIMIT_CPU, &cpu_limit);
  std::string out;
  try {
    poppler::set_debug_error_function(quiet, nullptr);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc || doc->is_locked()) {
      out = {kError, static_cast<char>(doc ? kLocked : kNotLoaded)};
      write_all(fd, out);
      ::_exit(0);
    }
    std::size_t pages = static_cast<std::size_t>(std::max(0, doc->pages()));
    out += kHeader;
    put_u32(out, static_cast<uint32_t>(pages));
    if (!write_all(fd, out)) ::_exit(1);
    std::size_t sent = 0;
    for (std::size_t i = first; i < pages && i < first + limits.window_pages; ++i) {
      if (i > first && sent >= limits.window_bytes) break;
      out.clear();
      uint8_t kind = kUnreadable;
      std::string text;
      std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(i)));
      if (page) {
        // Reading order, as pdftotext gives it without -layout.
        poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        kind = utf8.size() > kMaxPageText ? kTooLong : kText;
        if (kind == kText) text.assign(utf8.begin(), utf8.end());
      }
      out += kPage;
      put_u32(out, static_cast<uint32_t>(i));
      out += static_cast<char>(kind);
      put_u32(out, static_cast<uint32_t>(text.size()));
      out += text;
      sent += text.size();
      if (!write_all(fd, out)) ::_exit(1);
    }
    write_all(fd, std::string(1, kEnd));
  } catch (const std::bad_alloc&) {
    write_all(fd, std::string{kError, static_cast<char>(kOutOfMemory)});
  } catch (...) {
  }
  ::_exit(0);
}

// Takes the complete records off the front of `buf` into `w`; false on a malformed record.
bool take_records(std::string& buf, Window& w) {
  std::size_t at = 0;
  for (;;) {
    if (at >= buf.size()) break;
    char tag = buf[at];
    if (tag == kEnd) {
      w.complete = true;
      ++at;
      continue;
    }
    if (tag == kError) {
      if (buf.size() - at < 2) break;
      w.error = static_cast<uint8_t>(buf[at + 1]);
      at += 2;
      continue;
    }
    if (tag == kHeader) {
      if (buf.size() - at < 5) break;
      w.pages = get_u32(buf, at + 1);
      at += 5;
      continue;
    }
    if (tag != kPage) return false;
    if (buf.size() - at < 10) break;
    std::size_t index = get_u32(buf, at + 1);
    uint8_t kind = static_cast<uint8_t>(buf[at + 5]);
    std::size_t length = get_u32(buf, at + 6);
    if (length > kMaxPageText) return false;
    if (buf.size() - at - 10 < length) break;
    w.texts[index] = PageText{kind, buf.substr(at + 10, length)};
    at += 10 + length;
  }
  buf.erase(0, at);
  return true;
}

std::atomic<std::size_t> g_children{0};

// Reads pages from `first` on in a child, within the limits; what arrived before the child
// ended or was ended, or the failure that ended the read.
Result<Window> read_window(std::string_view bytes, std::size_t first, const PdfLimits& limits,
                           const std::function<bool()>& stop) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(texts::kPdfReaderFailed));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string(texts::kPdfReaderFailed));
  }
  if (pid == 0) {
    ::close(fds[0]);
    read_in_child(fds[1], bytes, first, limits, parent);
  }
  g_children.fetch_add(1);
  ::close(fds[1]);
  int fd = fds[0];
  auto deadline = std::chrono::steady_clock::now() + limits.time;
  // A page's record and its text; more than a window and a page means the child misbehaves.
  const std::size_t most = limits.window_bytes + 2 * kMaxPageText + (limits.window_pages + 2) * 16;
  Window w;
  std::string buf;
  tovira::platform::intake::Intake counted(tovira::platform::intake::Bounds{.total = most},
                                           [&stop] { return stop && stop(); });
  enum class End { Eof, Time, Stopped, Broken } end = End::Eof;
  char chunk[65536];
  for (;;) {
    if (stop && stop()) {
      end = End::Stopped;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end = End::Time;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kPollMs)));
    if (ready < 0 && errno != EINTR) {
      end = End::Broken;
      break;
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A child writing without pause still meets the stop between pieces.
    tovira::platform::intake::Verdict verdict = counted.take(static_cast<std::size_t>(n));
    if (verdict == tovira::platform::intake::Verdict::stopped) {
      end = End::Stopped;
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    if (verdict == tovira::platform::intake::Verdict::over || !take_records(buf, w)) {
      end = End::Broken;
      break;
    }
  }
  ::close(fd);
  if (end != End::Eof) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (end == End::Stopped) return std::unexpected(std::string(texts::kPdfInterrupted));
  if (w.error == kNotLoaded) return std::unexpected(std::string(texts::kPdfUnreadable));
  if (w.error == kLocked) return std::unexpected(std::string(texts::kPdfLocked));
  if (w.error == kOutOfMemory) return std::unexpected(std::string(texts::kPdfMemoryLimit));
  // Pages that arrived before a limit ended the child are kept; the read fails only when the
  // page asked for is not among them.
  if (end == End::Broken) return std::unexpected(std::string(texts::kPdfReaderFailed));
  bool cpu = WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL);
  if (!w.pages || !w.texts.contains(first)) {
    if (end == End::Time || cpu) return std::unexpected(std::string(texts::kPdfTimeLimit));
    // poppler's allocator aborts when the memory limit refuses it more.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) return std::unexpected(std::string(texts::kPdfMemoryLimit));
    if (w.pages && first >= *w.pages) return w;
    if (!w.pages) return std::unexpected(std::string(texts::kPdfReaderFailed));
  }
  return w;
}

struct Cached {
  std::string key;
  std::size_t pages = 0;
  std::map<std::size_t, PageText> texts;
  std::size_t bytes = 0;
};

class TextCache {
 public:
  // The page count and, when cached, the page's text.
  std::optional<std::pair<std::size_t, std::optional<PageText>>> find(const std::string& key,
                                                                      std::optional<std::size_t> page) {
    std::lock_guard lock(mutex_);
    for (auto it = docs_.begin(); it != docs_.end(); ++it) {
      if (it->key != key) continue;
      docs_.splice(docs_.begin(), docs_, it);
      std::optional<PageText> text;
      if (page)
        if (auto t = it->texts.find(*page); t != it->texts.end()) text = t->second;
      return std::make_pair(it->pages, std::move(text));
    }
    return std::nullopt;
  }

  void keep(const std::string& key, const Window& w) {
    if (!w.pages) return;
    std::lock_guard lock(mutex_);
    auto it = docs_.begin();
    while (it != docs_.end() && it->key != key) ++it;
    if (it == docs_.end()) {
      docs_.push_front(Cached{key, *w.pages, {}, 0});
      it = docs_.begin();
    } else {
      docs_.splice(docs_.begin(), docs_, it);
    }
    for (const auto& [index, text] : w.texts) {
      if (it->texts.contains(index)) continue;
      it->bytes += text.text.size();
      total_ += text.text.size();
      it->texts.emplace(index, text);
    }
    // The least recently read documents go first; the one just read stays even alone over
    // the bound, minus its pages past the bound.
    while (docs_.size() > kCachedDocuments || (total_ > kCachedBytes && docs_.size() > 1)) {
      total_ -= docs_.back().bytes;
      docs_.pop_back();
    }
    Cached& kept = docs_.front();
    while (total_ > kCachedBytes && kept.texts.size() > 1) {
      auto last = std::prev(kept.texts.end());
      kept.bytes -= last->second.text.size();
      total_ -= last->second.text.size();
      kept.texts.erase(last);
    }
  }

  void clear() {
    std::lock_guard lock(mutex_);
    docs_.clear();
    total_ = 0;
  }

 private:
  std::mutex mutex_;
  std::list<Cached> docs_;
  std::size_t total_ = 0;
};

TextCache& cache() {
  static TextCache c;
  return c;
}

}  // namespace

std::size_t pdf_children_started() { return g_children.load(); }

void forget_pdf_texts() { cache().clear(); }

Result<Json> pdf(std::string_view bytes, const Query& query) { return pdf(bytes, query, PdfLimits{}); }

Result<Json> pdf(std::string_view bytes, const Query& query, const PdfLimits& limits) {
  if (bytes.size() > kMaxExpanded) return std::unexpected(std::string(texts::kExpandedTooLarge));
  // Keyed by content: the caller's checked digest, else one taken here.
  std::string key = query.identity.empty() ? tovira::platform::crypto::sha256_hex(bytes) : query.identity;
  std::size_t wanted = query.read && query.section && *query.section > 0 ? *query.section - 1 : 0;
  auto found = cache().find(key, wanted);
  std::size_t pages = 0;
  std::optional<PageText> text;
  if (found && (!query.read || found->second || wanted >= found->first)) {
    pages = found->first;
    text = std::move(found->second);
  } else {
    auto window = read_window(bytes, wanted, limits, query.stop);
    if (!window) return std::unexpected(window.error());
    cache().keep(key, *window);
    pages = window->pages.value_or(0);
    if (auto t = window->texts.find(wanted); t != window->texts.end()) text = t->second;
  }
  std::vector<std::string> labels;
  labels.reserve(pages);
  for (std::size_t i = 1; i <= pages; ++i) labels.push_back("Page " + std::to_string(i));
  return sections(query, "page", labels, [&](std::size_t index) -> Result<std::string> {
    if (index != wanted || !text || text->kind == kUnreadable)
      return std::unexpected(std::string(texts::kPdfPageUnreadable));
    if (text->kind == kTooLong) return std::unexpected(std::string(texts::kPartTooLong));
    if (blank(text->text)) return std::unexpected(std::string(texts::kPdfNoText));
    return text->text;
  });
}

}  // namespace tovira_app_server::attachments::document

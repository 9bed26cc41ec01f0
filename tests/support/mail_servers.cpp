#include "tests/support/mail_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_server/mail/imap.hpp"
#include "tests/support/certs/test_ca.hpp"

extern char** environ;

namespace tovira::testing {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool bindable(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One of the 127.0.93.x addresses the test certificate names, whose `port` is free.
std::string address_for_port(std::uint16_t port) {
  for (int i = 1 + ::getpid() % 32, tries = 0; tries < 32; ++tries, i = i % 32 + 1)
    if (bindable("127.0.93." + std::to_string(i), port)) return "127.0.93." + std::to_string(i);
  throw std::runtime_error("no free address for port " + std::to_string(port));
}

bool port_accepts(std::uint16_t port, const std::string& address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& stdout_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void wait_for_port(std::uint16_t port, pid_t pid, const fs::path& log, const std::string& address = "127.0.0.1") {
  for (int i = 0; i < 400; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error("mail test server ended: " + read_file(log));
    if (port_accepts(port, address)) {
      // What answers may be another test's server that took the address first, while ours
      // is still giving up on it: ours must still be running a moment later.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::waitpid(pid, &status, WNOHANG) == pid)
        throw std::runtime_error("mail test server ended: " + read_file(log));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  stop(pid);  // a constructor that throws runs no destructor
  throw std::runtime_error("mail test server did not listen: " + read_file(log));
}

// Parallel tests pick their address and port before their server binds it, so two can pick
// the same one; the server that loses gives up at once and is started again elsewhere.
template <typename Start>
void start_elsewhere_when_taken(Start start) {
  for (int attempt = 1;; ++attempt) {
    try {
      start();
      return;
    } catch (const std::runtime_error& e) {
      if (attempt == 5 || std::string_view(e.what()).find("ddress already in use") == std::string_view::npos) throw;
    }
  }
}

void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  if (::chown(root.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed");
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (::chown(e.path().c_str(), uid, gid) != 0) throw std::runtime_error("chown failed");
}

}  // namespace

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

DovecotServer::DovecotServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  const auto& certs = test_certificates();
  fs::path root = dir_.path();
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  fs::create_directories(root / "base" / "state");
  fs::create_directories(root / "mail" / "cur");
  fs::create_directories(root / "mail" / "new");
  fs::create_directories(root / "mail" / "tmp");
  write_file(root / "cert.pem", certs.server_chain_pem);
  write_file(root / "key.pem", certs.server_key_pem);
  write_file(root / "passwd", user_ + ":{PLAIN}" + password_ + "::::::\n");
  start_elsewhere_when_taken([&] {
    tls_address_ = address_for_port(993);
    starttls_port_ = free_loopback_port();
    std::string r = root.string();
    std::ostringstream conf;
    conf << "base_dir = " << r << "/base\n"
         << "state_dir = " << r << "/base/state\n"
         << "instance_name = tovira-test-" << ::getpid() << "-" << starttls_port_ << "\n"
         << "listen = 127.0.0.1, " << tls_address_ << "\nprotocols = imap\nssl = required\n"
         << "ssl_cert = <" << r << "/cert.pem\nssl_key = <" << r << "/key.pem\n"
         << "disable_plaintext_auth = yes\nauth_mechanisms = plain login\nauth_failure_delay = 0\n"
         << "log_path = " << r << "/dovecot.log\n"
         << "default_internal_user = dovecot\ndefault_internal_group = dovecot\ndefault_login_user = dovenull\n"
         << "first_valid_uid = 1\nmail_location = maildir:" << r << "/mail\n"
         << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << r << "/passwd\n}\n"
         << "userdb {\n  driver = static\n  args = uid=dovecot gid=dovecot home=" << r << "/mail\n}\n"
         << "service imap-login {\n  chroot =\n"
         << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << starttls_port_ << "\n  }\n"
         << "  inet_listener imaps {\n    address = " << tls_address_ << "\n    port = 993\n    ssl = yes\n  }\n}\n"
         << "service anvil {\n  chroot =\n}\n"
         << "namespace inbox {\n  inbox = yes\n  separator = /\n"
         << "  mailbox Sent {\n    special_use = \\Sent\n    auto = create\n  }\n"
         << "  mailbox Drafts {\n    special_use = \\Drafts\n    auto = create\n  }\n}\n";
    write_file(root / "dovecot.conf", conf.str());
    passwd* pw = ::getpwnam("dovecot");
    if (!pw) throw std::runtime_error("no dovecot user");
    chown_tree(root / "mail", pw->pw_uid, pw->pw_gid);
    pid_ = spawn({"/usr/sbin/dovecot", "-F", "-c", (root / "dovecot.conf").string()}, root / "dovecot.out");
    wait_for_port(993, pid_, root / "dovecot.out", tls_address_);
    wait_for_port(starttls_port_, pid_, root / "dovecot.out");
  });
}

DovecotServer::~DovecotServer() { stop(pid_); }

fs::path DovecotServer::folder_dir(const std::string& folder) const {
  fs::path root = dir_.path() / "mail";
  if (folder == "INBOX") return root;
  // Maildir++ keeps a folder as a dot directory holding its modified UTF-7 name, with the
  // hierarchy separator turned into a dot.
  std::string wire = tovira_app_server::mail::encode_folder_name(folder);
  std::replace(wire.begin(), wire.end(), '/', '.');
  return root / ("." + wire);
}

std::vector<std::string> seeded_mailbox(int count) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    std::string n = std::to_string(i);
    std::string m = i % 5 == 0 ? "From: Team: Carol <carol@example.org>, Dan <dan@example.org>;\r\n"
                               : "From: Carol <carol@example.org>\r\n";
    if (i % 3 == 0) m += "Reply-To: desk@example.org\r\n";
    bool invoice = i > count - 50 && i % 4 == 1;
    m += "To: alice@example.test\r\nSubject: " + std::string(invoice ? "invoice " : "note ") + n +
         "\r\nMessage-ID: <m" + n + "@example.org>\r\nDate: Mon, 28 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n";
    if (i % 7 == 0) {
      m += "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee attached " +
           n + "\r\n--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"q" + n +
           ".pdf\"\r\n\r\n%PDF-1.4\r\n--b--\r\n";
    } else if (i % 11 == 0) {
      m += "Content-Type: text/html; charset=utf-8\r\n\r\n<p>报价 " + n + "</p>\r\n";
    } else {
      m += "Content-Type: text/plain; charset=utf-8\r\n\r\nbody " + n + "\r\n";
    }
    out.push_back(std::move(m));
  }
  return out;
}

void DovecotServer::deliver(const std::string& folder, const std::string& message, bool seen) {
  deliver_all(folder, {message}, seen);
}

void DovecotServer::deliver_all(const std::string& folder, const std::vector<std::string>& messages, bool seen) {
  fs::path dir = folder_dir(folder);
  for (auto sub : {"cur", "new", "tmp"}) fs::create_directories(dir / sub);
  for (const auto& message : messages) {
    std::string name = std::to_string(1700000000 + serial_) + ".M" + std::to_string(serial_) + "P1.test";
    ++serial_;
    fs::path target = seen ? dir / "cur" / (name + ":2,S") : dir / "new" / name;
    write_file(target, message);
  }
  passwd* pw = ::getpwnam("dovecot");
  chown_tree(dir, pw->pw_uid, pw->pw_gid);
}

std::vector<std::string> DovecotServer::messages(const std::string& folder) const {
  std::vector<fs::path> files;
  for (auto sub : {"cur", "new"}) {
    fs::path d = folder_dir(folder) / sub;
    if (!fs::exists(d)) continue;
    for (const auto& e : fs::directory_iterator(d)) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(read_file(f));
  return out;
}

std::vector<bool> DovecotServer::seen_flags(const std::string& folder) const {
  std::vector<std::pair<std::string, bool>> files;
  for (auto sub : {"cur", "new"}) {
    fs::path d = folder_dir(folder) / sub;
    if (!fs::exists(d)) continue;
    for (const auto& e : fs::directory_iterator(d)) {
      std::string name = e.path().filename().string();
      auto info = name.find(":2,");
      bool seen = info != std::string::npos && name.find('S', info) != std::string::npos;
      files.emplace_back(name.substr(0, info), seen);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<bool> out;
  for (const auto& f : files) out.push_back(f.second);
  return out;
}

SmtpSink::SmtpSink(Mode mode, std::vector<std::string> mechanisms, std::string user, std::string password) {
  const auto& certs = test_certificates();
  fs::path root = dir_.path();
  write_file(root / "cert.pem", certs.server_chain_pem);
  write_file(root / "key.pem", certs.server_key_pem);
  fs::create_directories(root / "out");
  start_elsewhere_when_taken([&] {
    if (mode == Mode::tls) {
      address_ = address_for_port(465);
      port_ = 465;
    } else {
      port_ = free_loopback_port();
    }
    std::string joined;
    for (const auto& m : mechanisms) joined += (joined.empty() ? "" : ",") + m;
    const char* modes[] = {"starttls", "tls", "no_starttls", "inject", "endless_greeting"};
    pid_ = spawn({"/usr/bin/python3",
                  TOVIRA_SOURCE_DIR "/tests/support/smtp_sink.py",
                  "--address",
                  address_,
                  "--port",
                  std::to_string(port_),
                  "--mode",
                  modes[static_cast<int>(mode)],
                  "--cert",
                  (root / "cert.pem").string(),
                  "--key",
                  (root / "key.pem").string(),
                  "--user",
                  user,
                  "--password",
                  password,
                  "--mechanisms",
                  joined,
                  "--out",
                  (root / "out").string()},
                 root / "sink.out");
    wait_for_port(port_, pid_, root / "sink.out", address_);
  });
}

SmtpSink::~SmtpSink() { stop(pid_); }

std::string mime_oracle(const std::string& raw) {
  TempHome dir;
  fs::path file = dir.path() / "message.eml";
  write_file(file, raw);
  std::string command = "/usr/bin/python3 " TOVIRA_SOURCE_DIR "/tests/support/mime_oracle.py '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::vector<SmtpSink::Received> SmtpSink::received() const {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_.path() / "out"))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<Received> out;
  for (const auto& f : files) {
    auto j = nlohmann::json::parse(read_file(f));
    out.push_back(
        {j["from"].get<std::string>(), j["to"].get<std::vector<std::string>>(), j["data"].get<std::string>()});
  }
  return out;
}

std::vector<std::string> SmtpSink::commands() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir_.path() / "out" / "commands.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tovira::testing

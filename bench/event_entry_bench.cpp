// What host-to-page events cost the web process: a bare WebKitGTK window whose page takes
// events as the application's does, sent 16,000 events shaped like streamed deltas, each
// either as a script of its own (the event's name and payload printed into the source) or
// through one fixed function that takes them as arguments. Printed: the web process's PSS
// and its anonymous part after the events, each way, in interleaved rounds on one private X
// server.
//
//   bench_event_entry_bench [--events=N] [--rounds=N]
// (run with --window=unique|fixed it is the window itself.)
#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/desktop_session.hpp"
#include "tests/support/temp_home.hpp"

namespace {

constexpr const char* kPage =
    "<!doctype html><body><script>var seen = 0, text = '';"
    "window.__TOVIRA_EVENT__ = function (name, payload) { seen++; text = payload.params.delta; };"
    "</script></body>";
constexpr const char* kEntry = "var f = window.__TOVIRA_EVENT__; if (f) f(event, JSON.parse(payload));";

struct Figures {
  double pss = 0, anon = 0;
};

Figures web_process_of(pid_t parent) {
  Figures out;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip;
    pid_t ppid = 0;
    stat >> skip >> skip >> skip >> ppid;
    if (ppid != parent || comm.rfind("WebKitWebProces", 0) != 0) continue;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss:", 0) == 0) out.pss += std::stod(line.substr(4)) / 1024.0;
      if (line.rfind("Pss_Anon:", 0) == 0) out.anon += std::stod(line.substr(9)) / 1024.0;
    }
  }
  closedir(proc);
  return out;
}

struct Run {
  WebKitWebView* view = nullptr;
  bool fixed = false;
  int events = 0, sent = 0;
};

std::string payload(int i) {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"item/delta\",\"params\":{\"itemId\":\"llm_" + std::to_string(i / 40) +
         "\",\"delta\":\"word " + std::to_string(i) +
         " \",\"sessionId\":\"s_0123456789abcdef0123456789abcdef\",\"turnId\":\"turn_" + std::to_string(i / 40) +
         "\"}}";
}

gboolean send_some(gpointer data) {
  auto* run = static_cast<Run*>(data);
  for (int k = 0; k < 50 && run->sent < run->events; ++k, ++run->sent) {
    std::string p = payload(run->sent);
    if (run->fixed) {
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string("tovira://agent-event"));
      g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(p.c_str()));
      // As the application does: WebKit never sinks the arguments, so the caller owns them.
      GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
      webkit_web_view_call_async_javascript_function(run->view, kEntry, -1, arguments, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr);
      g_variant_unref(arguments);
    } else {
      std::string script = "window.__TOVIRA_EVENT__&&window.__TOVIRA_EVENT__(\"tovira://agent-event\"," + p + ")";
      webkit_web_view_evaluate_javascript(run->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  }
  if (run->sent < run->events) return G_SOURCE_CONTINUE;
  // A few quiet seconds for the web process to settle, then the figures.
  g_timeout_add_seconds(
      4,
      [](gpointer) -> gboolean {
        Figures f = web_process_of(getpid());
        std::printf("%.2f %.2f\n", f.pss, f.anon);
        std::fflush(stdout);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return G_SOURCE_REMOVE;
}

int window_main(bool fixed, int events) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  static Run run;
  run.view = WEBKIT_WEB_VIEW(view);
  run.fixed = fixed;
  run.events = events;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) g_timeout_add(500, send_some, &run);
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int events = 16000, rounds = 3;
  std::string mode;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--events=")) events = std::max(1, std::atoi(arg.c_str() + 9));
    if (arg.starts_with("--rounds=")) rounds = std::max(1, std::atoi(arg.c_str() + 9));
    if (arg.starts_with("--window=")) mode = arg.substr(9);
  }
  if (!mode.empty()) return window_main(mode == "fixed", mode == "none" ? 0 : events);

  tovira::testing::TempHome home;
  tovira::testing::Desktop desktop(home.path());
  // 0: no events (the page alone), 1: a script per event, 2: the fixed function.
  std::vector<double> pss[3], anon[3];
  const char* modes[] = {"none", "unique", "fixed"};
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::string program(self, std::size_t(n));
  for (int r = 0; r < rounds; ++r)
    for (int m = 0; m < 3; ++m) {
      std::string out =
          desktop.run(program + " --window=" + modes[m] + " --events=" + std::to_string(events) + " 2>/dev/null");
      double p = 0, a = 0;
      if (std::sscanf(out.c_str(), "%lf %lf", &p, &a) == 2) pss[m].push_back(p), anon[m].push_back(a);
    }
  std::printf("the web process after %d events, medians of %d rounds (MiB)\n", events, rounds);
  std::printf("  no events (the page)     PSS %7.1f  anonymous %7.1f\n", median(pss[0]), median(anon[0]));
  for (int m = 1; m < 3; ++m)
    std::printf("  %-24s PSS %7.1f  anonymous %7.1f  (%+.1f over the page)\n",
                m == 1 ? "a script per event" : "one fixed function", median(pss[m]), median(anon[m]),
                median(pss[m]) - median(pss[0]));
  return 0;
}

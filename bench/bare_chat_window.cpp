// A bare chat window for the long-use memory bench: WebKitGTK and a page of plain DOM code,
// without the application, its server or its page's framework. The host streams the same kind
// of answers the bench's scripted model sends, as the same kind of notifications, through the
// same fixed entry function the desktop shell calls (the event name and printed payload as
// arguments), so what the bare page's web process grows by over a run is what WebKit itself
// costs for that DOM and script work.
//
// The page (bench/bare_chat/page.js, bundled with the page's own Markdown libraries) posts
// "send <session> <text>", "open <session>" and "new" to the "bare" message handler.
//
//   bench_bare_chat_window PAGE.html[?variant=full|plain|plaintail|nodom][&auto=MS]
// (the page's query takes parts of its work away, or has it chat by itself every MS ms; see
// bench/bare_chat/page.js)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kEventEntry = "var f = window.__TOVIRA_EVENT__; if (f) f(event, JSON.parse(payload));";

struct Message {
  std::string role, text;
};
struct Session {
  std::string id, title;
  std::vector<Message> messages;
};

struct Host {
  WebKitWebView* view = nullptr;
  std::vector<Session> sessions;
  int turns = 0;
};

void emit(Host& host, const char* event, const Json& payload) {
  std::string printed = payload.dump();
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(printed.c_str()));
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(host.view, kEventEntry, -1, arguments, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
  g_variant_unref(arguments);
}

void notify(Host& host, const std::string& method, Json params) {
  emit(host, "tovira://agent-event", Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

// The answer the long bench's scripted model gives for a turn, in the same pieces.
std::vector<std::string> answer_pieces(int turn) {
  std::vector<std::string> pieces;
  pieces.push_back("## Answer " + std::to_string(turn) + "\n\n");
  for (int i = 0; i < 24; ++i)
    pieces.push_back("- point " + std::to_string(i) + " of message " + std::to_string(turn) +
                     ": some **bold** words, `code`, and a [link](https://example.com/" +
                     std::to_string(turn * 100 + i) + ") to read.\n");
  pieces.push_back("\n```cpp\nint main() { return " + std::to_string(turn) + "; }\n```\n");
  return pieces;
}

Json session_list(const Host& host) {
  Json list = Json::array();
  for (auto it = host.sessions.rbegin(); it != host.sessions.rend(); ++it)
    list.push_back({{"id", it->id}, {"title", it->title}, {"messages", it->messages.size()}});
  return list;
}

// One turn streamed piece by piece, a piece every 15 ms as the scripted model's chunks come.
struct Stream {
  Host* host;
  std::size_t session;
  std::string turn_id, item_id;
  std::vector<std::string> pieces;
  std::size_t next = 0;
  std::string text;
};

gboolean stream_step(gpointer data) {
  auto* s = static_cast<Stream*>(data);
  Host& host = *s->host;
  const std::string& sid = host.sessions[s->session].id;
  if (s->next < s->pieces.size()) {
    s->text += s->pieces[s->next];
    notify(host, "item/delta",
           {{"sessionId", sid}, {"turnId", s->turn_id}, {"itemId", s->item_id}, {"delta", s->pieces[s->next]}});
    ++s->next;
    return G_SOURCE_CONTINUE;
  }
  host.sessions[s->session].messages.push_back({"assistant", s->text});
  notify(host, "item/completed",
         {{"sessionId", sid},
          {"turnId", s->turn_id},
          {"item", {{"id", s->item_id}, {"type", "agentMessage"}, {"text", s->text}}}});
  notify(host, "turn/runtime", {{"sessionId", sid}, {"turnId", s->turn_id}, {"tokens", 450}});
  notify(host, "turn/completed",
         {{"sessionId", sid},
          {"turnId", s->turn_id},
          {"usage", {{"inputTokens", 50}, {"outputTokens", 400}, {"totalTokens", 450}}}});
  emit(host, "tovira://sessions", session_list(host));
  delete s;
  return G_SOURCE_REMOVE;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* raw = jsc_value_to_string(value);
  std::string line = raw ? raw : "";
  g_free(raw);
  auto space = line.find(' ');
  std::string verb = line.substr(0, space);
  std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "new") {
    Session s;
    s.id = "s" + std::to_string(host.sessions.size() + 1);
    s.title = "Session " + std::to_string(host.sessions.size() + 1);
    host.sessions.push_back(std::move(s));
    emit(host, "tovira://sessions", session_list(host));
    emit(host, "tovira://opened", {{"sessionId", host.sessions.back().id}, {"messages", Json::array()}});
    return;
  }
  auto find = [&](const std::string& id) {
    for (std::size_t i = 0; i < host.sessions.size(); ++i)
      if (host.sessions[i].id == id) return i;
    return host.sessions.size();
  };
  if (verb == "open") {
    std::size_t i = find(rest);
    if (i == host.sessions.size()) return;
    Json messages = Json::array();
    for (const Message& m : host.sessions[i].messages) messages.push_back({{"role", m.role}, {"text", m.text}});
    emit(host, "tovira://opened", {{"sessionId", rest}, {"messages", std::move(messages)}});
    return;
  }
  if (verb == "send") {
    auto cut = rest.find(' ');
    std::size_t i = find(rest.substr(0, cut));
    if (i == host.sessions.size() || cut == std::string::npos) return;
    std::string text = rest.substr(cut + 1);
    ++host.turns;
    Session& s = host.sessions[i];
    if (s.messages.empty()) s.title = text.substr(0, 40);
    s.messages.push_back({"user", text});
    auto* stream = new Stream{
        &host, i, "t" + std::to_string(host.turns), "a" + std::to_string(host.turns), answer_pieces(host.turns), 0, {}};
    notify(host, "turn/started", {{"sessionId", s.id}, {"turnId", stream->turn_id}});
    Json user = {{"id", "u" + std::to_string(host.turns)}, {"type", "userMessage"}, {"text", text}};
    notify(host, "item/started", {{"sessionId", s.id}, {"turnId", stream->turn_id}, {"item", user}});
    notify(host, "item/completed", {{"sessionId", s.id}, {"turnId", stream->turn_id}, {"item", user}});
    notify(host, "item/started",
           {{"sessionId", s.id},
            {"turnId", stream->turn_id},
            {"item", {{"id", stream->item_id}, {"type", "agentMessage"}, {"text", ""}}}});
    g_timeout_add(15, stream_step, stream);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  gtk_init(&argc, &argv);
  static Host host;
  // The application window's own settings: the document-viewer cache model and one backing
  // store without composited layers.
  webkit_web_context_set_cache_model(webkit_web_context_get_default(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_message), &host);
  webkit_user_content_manager_register_script_message_handler(content, "bare");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Tovira");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  host.view = WEBKIT_WEB_VIEW(view);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(host.view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  std::string uri = std::string("file://") + argv[1];
  webkit_web_view_load_uri(host.view, uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

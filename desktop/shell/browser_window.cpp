// Built-in browser windows: views in an ephemeral web context of their own (the
// application's scheme is not registered there and no cookie is shared with the
// application's page), navigation decided by the owner, no new windows, no permissions,
// page-load and download events handed to the owner, script evaluation and view snapshots.
#include <cairo.h>

#include <map>
#include <mutex>

#include "desktop/shell/window_impl.hpp"

namespace tovira_desktop::shell {

namespace {

WebKitWebContext* browser_context() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* made = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(made, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    return made;
  }();
  return context;
}

std::shared_ptr<BrowserHooks> hooks_of(gpointer data) { return static_cast<WindowImpl*>(data)->browser; }

gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show is offered as a download; the owner decides on it there.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto hooks = hooks_of(data);
  if (uri && hooks && hooks->allow && hooks->allow(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto hooks = hooks_of(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (hooks && hooks->load && uri) hooks->load(uri, event == WEBKIT_LOAD_FINISHED);
}

// One download of a window, with the id its owner knows it by.
struct DownloadTag {
  std::shared_ptr<BrowserHooks> hooks;
  uint64_t id = 0;
  bool ended = false;
};

void end_download(WebKitDownload* download, std::string_view error) {
  auto* tag = static_cast<DownloadTag*>(g_object_get_data(G_OBJECT(download), "tovira-download"));
  if (!tag || tag->ended) return;
  tag->ended = true;
  if (tag->hooks && tag->hooks->download_ended) tag->hooks->download_ended(tag->id, error);
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  end_download(download, error && error->message && *error->message ? error->message : "download failed");
}

void on_download_finished(WebKitDownload* download, gpointer) { end_download(download, ""); }

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto* tag = static_cast<DownloadTag*>(g_object_get_data(G_OBJECT(download), "tovira-download"));
  std::optional<std::string> path;
  if (tag && tag->hooks && tag->hooks->download_started) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    path = tag->hooks->download_started(tag->id, uri ? uri : "", suggested ? suggested : "");
  }
  if (!path) {
    end_download(download, "cancelled");
    webkit_download_cancel(download);
    return TRUE;
  }
  // The owner chose a fresh name in a directory of its own; nothing there is replaced.
  webkit_download_set_allow_overwrite(download, FALSE);
  gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  if (uri) webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* window = view ? static_cast<WindowImpl*>(g_object_get_data(G_OBJECT(view), "tovira-window")) : nullptr;
  static uint64_t next_id = 1;
  auto* tag = new DownloadTag{window ? window->browser : nullptr, next_id++, false};
  g_object_set_data_full(G_OBJECT(download), "tovira-download", tag,
                         [](gpointer p) { delete static_cast<DownloadTag*>(p); });
  if (!window || !window->browser) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

struct Pending {
  Window::Answer done;
};

}  // namespace

WebKitWebView* browser_view(WindowImpl* window, WebKitUserContentManager* content) {
  static bool downloads_connected = false;
  WebKitWebContext* context = browser_context();
  if (!downloads_connected) {
    downloads_connected = true;
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  }
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_set_data(G_OBJECT(view), "tovira-window", window);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), window);
  g_signal_connect(view, "create", G_CALLBACK(on_create), window);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), window);
  return view;
}

bool Window::evaluate(std::string_view script, Answer done) const {
  if (!impl_ || !impl_->alive || !impl_->view || !impl_->browser) return false;
  auto* pending = new Pending{std::move(done)};
  webkit_web_view_evaluate_javascript(
      impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error && error->message ? error->message : "script failed";
          if (error) g_error_free(error);
          p->done(std::unexpected(std::move(text)));
          return;
        }
        std::string json = "null";
        if (!jsc_value_is_undefined(value)) {
          if (char* printed = jsc_value_to_json(value, 0)) {
            json = printed;
            g_free(printed);
          }
        }
        g_object_unref(value);
        p->done(std::move(json));
      },
      pending);
  return true;
}

bool Window::snapshot(Answer done) const {
  if (!impl_ || !impl_->alive || !impl_->view || !impl_->browser) return false;
  auto* pending = new Pending{std::move(done)};
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          if (error) g_error_free(error);
          p->done(std::unexpected(std::string(kSnapshotFailed)));
          return;
        }
        std::string png;
        cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &png);
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          p->done(std::unexpected(std::string(kSnapshotUnencoded)));
          return;
        }
        p->done(std::move(png));
      },
      pending);
  return true;
}

}  // namespace tovira_desktop::shell

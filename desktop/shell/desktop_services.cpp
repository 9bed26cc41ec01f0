// The shell's requests to the desktop around its windows: the file choosers, showing a file
// in the file manager, notifications and opening a link or file with its default
// application. The dialogs open on the GTK thread; a notification is handed over to it.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cctype>
#include <string>

#include "desktop/shell/shell.hpp"

namespace tovira_desktop::shell {

namespace {
using FolderDone = std::function<void(std::optional<std::string>, std::optional<std::string>)>;
// What a chooser dialog answered, given to `done`: nothing when it was dismissed, else the
// chosen path (as UTF-8 when `valid_utf8`) or `not_local` when there is none.
void answer_chosen(GtkNativeDialog* dialog, gint response, const FolderDone& done, const char* not_local,
                   bool valid_utf8) {
  if (response != GTK_RESPONSE_ACCEPT) {
    done(std::nullopt, std::nullopt);
    return;
  }
  GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
  char* path = file ? g_file_get_path(file) : nullptr;
  if (!path) {
    done(std::nullopt, std::string(not_local));
  } else if (valid_utf8) {
    // Bytes that are not UTF-8 reach the page as U+FFFD.
    char* text = g_utf8_make_valid(path, -1);
    done(std::string(text), std::nullopt);
    g_free(text);
  } else {
    done(std::string(path), std::nullopt);
  }
  g_free(path);
  if (file) g_object_unref(file);
}
void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<FolderDone*>(data);
  answer_chosen(dialog, response, *done, "the chosen folder is not a local path", true);
  delete done;
  g_object_unref(dialog);
}
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<FolderDone*>(data);
  answer_chosen(dialog, response, *done, "the chosen file is not a local path", false);
  delete done;
  g_object_unref(dialog);
}

// "md" -> "*.[mM][dD]", so the filter matches whatever the letter case.
std::string any_case_pattern(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (lo == up)
      out += c;
    else
      out += std::string("[") + lo + up + "]";
  }
  return out;
}
}  // namespace

void Shell::pick_file(std::string filter_name, std::vector<std::string> extensions, FolderDone done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, filter_name.c_str());
  for (const auto& e : extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), new FolderDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Shell::save_file(std::string filter_name, std::vector<std::string> extensions, std::string proposed_name,
                      FolderDone done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), proposed_name.c_str());
  if (!filter_name.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_name.c_str());
    for (const auto& e : extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), new FolderDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::optional<std::string> Shell::reveal(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string msg = error ? error->message : "invalid path";
    if (error) g_error_free(error);
    return msg;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_free(uri);
    std::string msg = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return msg;
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    std::string msg = error ? error->message : "the file manager cannot be asked";
    if (error) g_error_free(error);
    return msg;
  }
  g_variant_unref(reply);
  return std::nullopt;
}

void Shell::pick_folder(FolderDone done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), new FolderDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::optional<std::string> Shell::notify(std::string title, std::string body) {
  if (!g_application_get_default()) return std::string("no application to send notifications");
  run_on_main([title = std::move(title), body = std::move(body)] {
    GApplication* app = g_application_get_default();
    if (!app) return;
    GNotification* n = g_notification_new(title.c_str());
    g_notification_set_body(n, body.c_str());
    g_application_send_notification(app, nullptr, n);
    g_object_unref(n);
  });
  return std::nullopt;
}

std::optional<std::string> Shell::open_uri(std::string_view uri) {
  GError* error = nullptr;
  std::string u(uri);
  if (!u.empty() && u[0] == '/') {
    gchar* file_uri = g_filename_to_uri(u.c_str(), nullptr, &error);
    if (!file_uri) {
      std::string msg = error ? error->message : "invalid path";
      if (error) g_error_free(error);
      return msg;
    }
    u = file_uri;
    g_free(file_uri);
  }
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
    std::string msg = error ? error->message : "cannot open";
    if (error) g_error_free(error);
    return msg;
  }
  return std::nullopt;
}

}  // namespace tovira_desktop::shell

// The shell's requests to the desktop around its windows: the file choosers, showing a file
// in the file manager (or its folder), notifications and opening a link or file with its default
// application. The dialogs open on the GTK thread; a notification is handed over to it.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>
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

namespace {
// The file manager's own answer: the item shown selected in its folder.
std::optional<std::string> show_in_file_manager(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string msg = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return msg;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string msg = error ? error->message : "the file manager cannot be asked";
    if (error) g_error_free(error);
    return msg;
  }
  g_variant_unref(reply);
  return std::nullopt;
}

// A local path as a file URI, or why it cannot be one.
tovira::platform::Result<std::string> file_uri(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string msg = error ? error->message : "invalid path";
    if (error) g_error_free(error);
    return std::unexpected(msg);
  }
  std::string out = uri;
  g_free(uri);
  return out;
}

// Opens a URI with its default application, detached. No application for its type is told
// apart from a failure to start one.
std::optional<Shell::OpenFailure> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  Shell::OpenFailure failure;
  failure.unhandled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
  failure.message = error ? error->message : "cannot open";
  if (error) g_error_free(error);
  return failure;
}
}  // namespace

std::optional<Shell::OpenFailure> Shell::show_item(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return OpenFailure{false, uri.error().message};
  // Many desktops have no file manager on the bus (none running, or one that does not take
  // the request): the folder opened in whatever opens folders shows the item too.
  if (!show_in_file_manager(*uri)) return std::nullopt;
  auto folder = file_uri(std::filesystem::path(path).parent_path().string());
  if (!folder) return OpenFailure{false, folder.error().message};
  return launch_default(*folder);
}

std::optional<std::string> Shell::reveal(const std::string& path) {
  auto failure = show_item(path);
  if (!failure) return std::nullopt;
  return failure->message;
}

std::optional<Shell::OpenFailure> Shell::open_file(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return OpenFailure{false, uri.error().message};
  return launch_default(*uri);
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

std::optional<Shell::OpenFailure> Shell::open_link(std::string_view uri) { return launch_default(std::string(uri)); }

std::optional<std::string> Shell::open_uri(std::string_view uri) {
  std::string u(uri);
  if (!u.empty() && u[0] == '/') {
    auto file = file_uri(u);
    if (!file) return file.error().message;
    u = *file;
  }
  if (auto failure = launch_default(u)) return failure->message;
  return std::nullopt;
}

}  // namespace tovira_desktop::shell

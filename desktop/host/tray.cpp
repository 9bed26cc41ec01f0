#include "desktop/host/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "desktop/host/host.hpp"
#include "desktop/host/texts.hpp"

// Last: the X11 headers define macros that clash with ordinary names.
#include <gdk/gdkx.h>

namespace tovira_desktop::tray {

namespace {

void on_open(GtkMenuItem*, gpointer data) { show_main_window(*static_cast<DesktopHost*>(data)); }
void on_quit(GtkMenuItem*, gpointer data) { request_quit(*static_cast<DesktopHost*>(data)); }

// The indicator tells when a status-notifier watcher took its icon, and when it lost it.
void on_connection(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<DesktopHost*>(data)->tray_connected.store(connected != FALSE);
}

// An XEmbed system tray owns the selection "_NET_SYSTEM_TRAY_S{screen}".
bool xembed_tray() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  ::Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != 0;
}

}  // namespace

std::optional<std::string> install(DesktopHost& host, bool chinese) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label(chinese ? texts::kTrayOpenZh : texts::kTrayOpen);
  GtkWidget* quit = gtk_menu_item_new_with_label(chinese ? texts::kTrayQuitZh : texts::kTrayQuit);
  gtk_widget_set_name(open, "tray-open");
  gtk_widget_set_name(quit, "tray-quit");
  g_signal_connect(open, "activate", G_CALLBACK(on_open), &host);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), &host);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  AppIndicator* indicator =
      app_indicator_new("com.tovira.desktop", "tovira", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return std::string("the indicator could not be created");
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection), &host);
  app_indicator_set_title(indicator, "Tovira");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator lives as long as the process.
  return std::nullopt;
}

bool shown(const DesktopHost& host) { return host.tray_connected.load() || xembed_tray(); }

}  // namespace tovira_desktop::tray

// The baseline for the desktop start-up figures: a bare WebKitGTK window, nothing else,
// loading the same page files from disk.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Tovira");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  std::string uri = std::string("file://") + argv[1];
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

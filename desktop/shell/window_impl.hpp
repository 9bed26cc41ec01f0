// The shell's own record of one window, shared by the shell's sources only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "desktop/shell/shell.hpp"

namespace tovira_desktop::shell {

struct WindowImpl {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Shell::Impl* shell = nullptr;
  bool bridge = true;
  bool alive = true;                      // GTK thread only
  std::string only_page;                  // set: the one URL the window may show
  bool fixed_size = false;                // the user cannot resize it; only set_inner_size changes its size
  std::shared_ptr<BrowserHooks> browser;  // a built-in browser window's owner
};

// A built-in browser window's view: the browser context, the hooks connected.
WebKitWebView* browser_view(WindowImpl* window, WebKitUserContentManager* content);

}  // namespace tovira_desktop::shell

// The engine's floor for bench/startup.py: the least a program needs to
// show a page with the same engine as the panel, to set Ramparo's start-up
// time and memory against. A transparent, undecorated window of the panel's
// size, hidden at start, with a static page whose script sends one message
// as soon as it runs; the host then opens the file named on the command line
// (what the benchmark watches for, as Ramparo's first answer opens its
// status file) and keeps running until it is ended.
//
//   engine-floor FILE
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
    "html,body{margin:0;background:transparent;font-family:sans-serif;color:#e5e5e5}"
    "</style></head><body><p>floor</p><script>"
    "window.webkit.messageHandlers.floor.postMessage('ready');"
    "</script></body></html>";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer file) {
  int fd = open(static_cast<const char*>(file), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: engine-floor FILE\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 520);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(manager, "floor");
  g_signal_connect(manager, "script-message-received::floor", G_CALLBACK(on_message), argv[1]);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", manager, nullptr));
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  gtk_container_add(GTK_CONTAINER(window), view);

  // Hidden at start with a live page: realize the window, show the view,
  // never show the window, load.
  gtk_widget_realize(window);
  gtk_widget_show(view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_main();
  return 0;
}

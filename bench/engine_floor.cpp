// The engine's floor for bench/startup.py: the least a program needs to
// show a page with the same engine as the panel, to set Ramparo's start-up
// time and memory against. A transparent, undecorated window of the panel's
// size, hidden at start, with a static page whose script sends one message
// as soon as it runs; the host then opens the file named on the command line
// (what the benchmark watches for, as Ramparo's first answer opens its
// status file) and keeps running until it is ended.
//
// With --ready, the view waits in an offscreen window that is shown for a
// moment once the page has loaded, as Ramparo readies the engine's renderer
// for a fast first show: the floor of a window that shows at once.
//
//   engine-floor [--ready] FILE
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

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

void show_for_a_moment(WebKitWebView*, WebKitLoadEvent event, gpointer offscreen) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  gtk_widget_show_all(GTK_WIDGET(offscreen));
  g_timeout_add(
      500,
      +[](gpointer offscreen) -> gboolean {
        gtk_widget_hide(GTK_WIDGET(offscreen));
        return G_SOURCE_REMOVE;
      },
      offscreen);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool ready = argc == 3 && std::strcmp(argv[1], "--ready") == 0;
  if (argc != 2 && !ready) {
    std::fprintf(stderr, "usage: engine-floor [--ready] FILE\n");
    return 2;
  }
  const char* file = argv[argc - 1];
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
  g_signal_connect(manager, "script-message-received::floor", G_CALLBACK(on_message),
                   const_cast<char*>(file));
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", manager, nullptr));
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  if (ready) {
    GtkWidget* offscreen = gtk_offscreen_window_new();
    gtk_widget_set_size_request(offscreen, 320, 520);
    gtk_container_add(GTK_CONTAINER(offscreen), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(show_for_a_moment), offscreen);
  } else {
    gtk_container_add(GTK_CONTAINER(window), view);
  }

  // Hidden at start with a live page: realize the window, show the view,
  // never show the window, load.
  gtk_widget_realize(window);
  gtk_widget_show(view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_main();
  return 0;
}

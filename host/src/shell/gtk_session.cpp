// The desktop session: which display GTK opens and what kind of surface the
// panel is, decided once at start.
//
// X11 and Xwayland: a top-level window, frameless and kept above, that the
// program places next to the menu-bar item. A Wayland compositor that offers the layer-shell
// protocol (wlroots compositors such as sway, KWin): a layer-shell surface,
// which compositors draw without a frame and above every window, anchored at
// the right end of the screen's top or bottom, beside the bar of the
// menu-bar item. A Wayland compositor without
// it (mutter) ignores a plain window's wish to stay above and may frame it,
// so GTK goes to Xwayland there when it is available, and stays native
// (with what the protocol allows) when it is not.
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gtk_internal.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace ramparo::shell {
namespace {

constexpr const char* kLayerShell = "zwlr_layer_shell_v1";

// Whether the Wayland compositor GTK would connect to offers the layer-shell
// protocol; nothing when there is no Wayland compositor to ask.
std::optional<bool> compositor_offers_layer_shell() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return std::nullopt;
  bool offered = false;
  static const wl_registry_listener listener{
      .global =
          +[](void* found, wl_registry*, uint32_t, const char* interface, uint32_t) {
            if (std::strcmp(interface, kLayerShell) == 0) *static_cast<bool*>(found) = true;
          },
      .global_remove = +[](void*, wl_registry*, uint32_t) {},
  };
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &offered);
  bool answered = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!answered) return std::nullopt;
  return offered;
}

// The panel has a text field: focused when clicked, where the compositor
// can do that; otherwise it takes the keyboard while it is shown.
GtkLayerShellKeyboardMode panel_keyboard_mode() {
  return gtk_layer_get_protocol_version() >= 4 ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                               : GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE;
}

bool set_in_environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

void choose_display_backend() {
  // A backend the user named is theirs to choose.
  if (set_in_environment("GDK_BACKEND")) return;
  if (!set_in_environment("WAYLAND_DISPLAY")) return;
  std::optional<bool> layer_shell = compositor_offers_layer_shell();
  if (layer_shell.value_or(true)) return;
  if (set_in_environment("DISPLAY")) gdk_set_allowed_backends("x11");
}

PanelSurface panel_surface() {
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
    return gtk_layer_is_supported() ? PanelSurface::layer : PanelSurface::wayland_window;
  }
#endif
  return PanelSurface::x11_window;
}

void make_layer_surface(GtkWindow* window, const char* name) {
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, name);
  // Above every window, as a menu-bar item's panel is.
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_TOP);
  gtk_layer_set_keyboard_mode(window, panel_keyboard_mode());
  // Zero: kept clear of the bars' own zones (so beside the bar that holds
  // the menu-bar item), while claiming none of its own.
  gtk_layer_set_exclusive_zone(window, 0);
  place_layer_surface(window, std::nullopt);
}

void place_layer_surface(GtkWindow* window, std::optional<ScreenArea> near) {
  // Trays sit at the right end of their bar, and the bar at the top or the
  // bottom: the panel goes to the right, at the end of the screen nearer the
  // click. Hosts do not agree on the point's horizontal meaning (waybar sends
  // it within the item, KDE's on the screen), so only its height is used;
  // with no point, the top, where most bars are.
  bool top = true;
  GdkMonitor* monitor = nullptr;
  if (near) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    monitor = gdk_display_get_monitor_at_point(display, near->x, near->y);
    if (monitor) {
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      top = near->y < area.y + area.height / 2;
    }
  }
  gtk_layer_set_monitor(window, monitor);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_RIGHT, TRUE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, FALSE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, top);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, !top);
}

void place_x11_window(GtkWindow* window, ScreenArea item) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  int centre_x = item.x + item.width / 2;
  int centre_y = item.y + item.height / 2;
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, centre_x, centre_y);
  if (!monitor) return;
  GdkRectangle screen, work;
  gdk_monitor_get_geometry(monitor, &screen);
  gdk_monitor_get_workarea(monitor, &work);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  bool below = centre_y < screen.y + screen.height / 2;
  int x = centre_x - width / 2;
  int y = below ? item.y + item.height : item.y - height;
  // A window larger than the work area keeps its top left corner in it.
  x = std::max(std::min(x, work.x + work.width - width), work.x);
  y = std::max(std::min(y, work.y + work.height - height), work.y);
  gtk_window_move(window, x, y);
}

std::optional<ScreenArea> pointer_position(GtkWidget* widget) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  ScreenArea at;
  gdk_device_get_position(pointer, nullptr, &at.x, &at.y);
  return at;
}

void yield_keyboard(GtkWindow* window, PanelSurface surface, bool yield) {
  // A layer surface that holds the keyboard exclusively keeps it from every
  // other window: it gives it up while the dialog is up.
  if (surface != PanelSurface::layer) return;
  gtk_layer_set_keyboard_mode(window,
                              yield ? GTK_LAYER_SHELL_KEYBOARD_MODE_NONE : panel_keyboard_mode());
}

}  // namespace ramparo::shell

// The menu-bar item. Desktops show it in one of two ways:
//  - StatusNotifierItem (KDE, LXQt, Xfce's status tray, GNOME's AppIndicator
//    extension): the item is an object on the session bus, registered with
//    org.kde.StatusNotifierWatcher; the host draws its icon and calls
//    Activate, SecondaryActivate or ContextMenu on clicks, and reads the menu
//    over com.canonical.dbusmenu (served by libdbusmenu-glib).
//  - The XEmbed system tray (trayer, stalonetray, older panels): a
//    GtkStatusIcon, used while no watcher is on the bus.
// The watcher is followed by name, so the item moves to whichever the desktop
// offers when a panel starts, stops or restarts.
//
// GNOME Shell's AppIndicator extension is both: it serves the watcher and
// embeds XEmbed icons in the same corner of its top bar. For a StatusNotifier
// item it opens the menu on a primary click and calls Activate only on a
// double click (whatever ItemIsMenu, Menu, Category or Status say), while it
// hands an XEmbed icon the real button events. So where the watcher is GNOME
// Shell's and the display has its system tray, the item is the status icon,
// and a left click shows the panel as on every other host.
#include "gtk_tray.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "gtk_handles.hpp"

namespace ramparo::shell {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kShellName = "org.gnome.Shell";

constexpr const char* kItemXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Pixmap sizes offered to hosts, which pick the nearest to their own.
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48, 64};

// The menu's group calls name menu entries by id, and libdbusmenu handles
// them id by id on the main loop, building answers of the same length: a
// million ids held the loop for a second and left 150 MB of heap behind.
// Hosts ask about the entries of one menu at a time, and this menu has a
// handful, so a group beyond this bound is refused before libdbusmenu sees
// it.
constexpr size_t kMaxGroupIds = 256;
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kGroupMethods[] = {"AboutToShowGroup", "GetGroupProperties", "EventGroup"};

// Where a host says a click on the item was, from Activate's (x, y). Hosts
// that do not know send (0, 0), which is taken as no point. On X11 the
// point is in the screen's pixels, which a scaled desktop (GDK_SCALE)
// divides into its logical points.
std::optional<ScreenArea> click_point(GVariant* parameters, bool x11) {
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ii)"))) return std::nullopt;
  gint32 x = 0, y = 0;
  g_variant_get(parameters, "(ii)", &x, &y);
  if (x == 0 && y == 0) return std::nullopt;
  int scale = x11 ? gdk_window_get_scale_factor(gdk_get_default_root_window()) : 1;
  return ScreenArea{x / scale, y / scale};
}

// The icon shown while protection is off: the shield in grey, faded.
GdkPixbuf* dimmed_icon(GdkPixbuf* icon) {
  GdkPixbuf* dimmed = gdk_pixbuf_copy(icon);
  if (!dimmed) return nullptr;
  gdk_pixbuf_saturate_and_pixelate(icon, dimmed, 0.0F, FALSE);
  guchar* pixels = gdk_pixbuf_get_pixels(dimmed);
  int stride = gdk_pixbuf_get_rowstride(dimmed);
  for (int y = 0; y < gdk_pixbuf_get_height(dimmed); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(dimmed); ++x) {
      guchar* alpha = pixels + y * stride + x * 4 + 3;
      *alpha = static_cast<guchar>(*alpha * 45 / 100);
    }
  }
  return dimmed;
}

class Tray final : public GtkTray {
 public:
  Tray(TrayItem item, std::string app_id) : item_(std::move(item)), app_id_(std::move(app_id)) {}
  ~Tray() override;

  Result<Done> start();
  void set_state(TrayState state) override;

 private:
  static void on_method(GDBusConnection*, const char* sender, const char* path, const char* iface,
                        const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data);
  static GVariant* on_get_property(GDBusConnection*, const char* sender, const char* path,
                                   const char* iface, const char* name, GError** error,
                                   gpointer data);
  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data);
  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data);
  static void on_name_acquired(GDBusConnection*, const char*, gpointer data);

  void own_bus_name();
  void check_shell_watcher(const char* watcher_owner);
  bool system_tray_present() const;
  void update_host();
  GdkPixbuf* shown_icon() const { return state_.dimmed ? dimmed_icon_.get() : icon_.get(); }
  static GVariant* pixmaps(GdkPixbuf* icon);
  std::string tooltip_text() const;
  void emit_signal(const char* name);
  static GDBusMessage* filter_groups(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                                     gpointer);
  void build_menus();
  void register_with_watcher();
  void show_status_icon(bool visible);
  void click(std::optional<ScreenArea> at = std::nullopt) const {
    if (item_.on_click) item_.on_click(at);
  }
  // A click on the status icon: where the icon is.
  void click_status_icon() const;
  void popup_menu();

  TrayItem item_;
  std::string app_id_;
  std::string bus_name_;
  // Cancels the bus calls still under way when the item goes.
  GObjectRef<GCancellable> cancellable_{g_cancellable_new()};
  // Released in this order, last first, after the bus names and the object.
  GObjectRef<GDBusConnection> bus_;
  GObjectRef<GdkPixbuf> icon_;
  GObjectRef<GdkPixbuf> dimmed_icon_;
  // IconPixmap, scaled once for each look: hosts read it on every NewIcon
  // and again and again while they draw, and each scaling took milliseconds
  // of the loop.
  GVariantRef pixmaps_;
  GVariantRef dimmed_pixmaps_;
  TrayState state_;
  OwnWidget menu_;  // the same entries as a GTK menu, for the system tray
  GObjectRef<GtkStatusIcon> status_icon_;
  GObjectRef<DbusmenuServer> menu_server_;
  guint object_id_ = 0;
  guint filter_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  // Whether the display is X11: only there can a status icon embed.
  bool x11_ = false;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  // The watcher is GNOME Shell itself; unknown while that is asked.
  bool watcher_is_shell_ = false;
  bool shell_check_pending_ = false;
  // Counts the watchers seen, so that an answer about an earlier one is
  // left alone.
  unsigned watcher_generation_ = 0;
  // The item has been registered with the present watcher.
  bool registered_ = false;
  // "No tray host" has been said since the last host went away.
  bool no_host_reported_ = false;
};

Tray::~Tray() {
  g_cancellable_cancel(cancellable_.get());
  if (status_icon_) g_signal_handlers_disconnect_by_data(status_icon_.get(), this);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (own_id_) g_bus_unown_name(own_id_);
  if (object_id_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
  if (filter_id_) g_dbus_connection_remove_filter(bus_.get(), filter_id_);
}

GVariant* Tray::pixmaps(GdkPixbuf* icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!icon) return g_variant_builder_end(&list);
  for (int size : kPixmapSizes) {
    GObjectRef<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_HYPER));
    if (!scaled) continue;
    // ARGB32 in network byte order, straight (not premultiplied) alpha.
    const guchar* pixels = gdk_pixbuf_read_pixels(scaled.get());
    int stride = gdk_pixbuf_get_rowstride(scaled.get());
    std::vector<guchar> argb(static_cast<size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const guchar* p = pixels + y * stride + x * 4;
        guchar* q = argb.data() + (static_cast<size_t>(y) * size + x) * 4;
        q[0] = p[3];
        q[1] = p[0];
        q[2] = p[1];
        q[3] = p[2];
      }
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", size, size, bytes);
  }
  return g_variant_builder_end(&list);
}

// Runs on GDBus's own thread for every message, before any handler: it only
// reads the message. The group's length is known without reading the group
// (an array's element count is in its framing).
GDBusMessage* Tray::filter_groups(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                                  gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), kMenuPath) != 0 ||
      g_strcmp0(g_dbus_message_get_interface(message), kMenuInterface) != 0) {
    return message;
  }
  const char* member = g_dbus_message_get_member(message);
  if (std::none_of(std::begin(kGroupMethods), std::end(kGroupMethods),
                   [&](const char* name) { return g_strcmp0(member, name) == 0; })) {
    return message;
  }
  GVariant* body = g_dbus_message_get_body(message);
  if (!body || !g_variant_is_container(body) || g_variant_n_children(body) == 0) return message;
  GVariantRef group(g_variant_get_child_value(body, 0));
  if (!g_variant_is_of_type(group.get(), G_VARIANT_TYPE_ARRAY) ||
      g_variant_n_children(group.get()) <= kMaxGroupIds) {
    return message;
  }
  GObjectRef<GDBusMessage> refusal(g_dbus_message_new_method_error(
      message, "org.freedesktop.DBus.Error.LimitsExceeded",
      "a group of %zu menu entries; this menu answers at most %zu at once",
      g_variant_n_children(group.get()), kMaxGroupIds));
  g_dbus_connection_send_message(bus, refusal.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(message);
  return nullptr;
}

void Tray::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  std::string name(method);
  // Hosts send a primary click as Activate and a middle click as
  // SecondaryActivate: both toggle the panel. A host that does not show the
  // menu itself asks for it with ContextMenu.
  if (name == "Activate" || name == "SecondaryActivate") {
    self->click(click_point(parameters, self->x11_));
  } else if (name == "ContextMenu") {
    self->popup_menu();
  }
}

GVariant* Tray::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                const char* name, GError** error, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  std::string p(name);
  const char* title = self->item_.title.c_str();
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(self->app_id_.c_str());
  if (p == "Title") return g_variant_new_string(title);
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap")
    return g_variant_ref(self->state_.dimmed ? self->dimmed_pixmaps_.get() : self->pixmaps_.get());
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap")
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  // No label: the hosts that draw one (GNOME Shell's extension) put it beside
  // the icon, a second shield.
  if (p == "IconName" || p == "IconThemePath" || p == "OverlayIconName" ||
      p == "AttentionIconName" || p == "AttentionMovieName" || p == "XAyatanaLabel" ||
      p == "XAyatanaLabelGuide") {
    return g_variant_new_string("");
  }
  // The product's name over its status.
  if (p == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         self->item_.tooltip.c_str(), self->state_.status.c_str());
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void Tray::register_with_watcher() {
  if (!name_owned_ || registered_) return;
  registered_ = true;
  g_dbus_connection_call(
      bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      cancellable_.get(),
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GErrorHolder error;
        GVariantRef reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        if (reply || g_error_matches(*error.out(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        // A watcher that refuses the item leaves it to the system tray.
        g_warning("the StatusNotifierWatcher refused the menu-bar item: %s",
                  error.message("no reason given").c_str());
        static_cast<Tray*>(data)->show_status_icon(true);
      },
      this);
}

void Tray::own_bus_name() {
  static int instance = 0;
  bus_name_ =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++instance);
  name_owned_ = false;
  own_id_ = g_bus_own_name_on_connection(bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                         on_name_acquired, nullptr, this, nullptr);
}

void Tray::on_name_acquired(GDBusConnection*, const char*, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  self->name_owned_ = true;
  self->update_host();
}

void Tray::on_watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  self->watcher_present_ = true;
  self->registered_ = false;
  self->check_shell_watcher(owner);
}

void Tray::on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  self->watcher_present_ = false;
  self->watcher_is_shell_ = false;
  self->shell_check_pending_ = false;
  ++self->watcher_generation_;
  self->registered_ = false;
  self->update_host();
}

// Asks whether the watcher's connection is also GNOME Shell's; the item
// waits for the answer before it shows itself either way.
void Tray::check_shell_watcher(const char* watcher_owner) {
  shell_check_pending_ = true;
  struct Check {
    Tray* tray;
    std::string watcher_owner;
    unsigned generation;
  };
  g_dbus_connection_call(
      bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", kShellName), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_.get(),
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Check> check(static_cast<Check*>(data));
        GErrorHolder error;
        GVariantRef reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        if (g_error_matches(*error.out(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        Tray* self = check->tray;
        if (check->generation != self->watcher_generation_) return;
        const char* shell_owner = nullptr;
        if (reply) g_variant_get(reply.get(), "(&s)", &shell_owner);
        self->watcher_is_shell_ = shell_owner && check->watcher_owner == shell_owner;
        self->shell_check_pending_ = false;
        self->update_host();
      },
      new Check{this, watcher_owner ? watcher_owner : "", ++watcher_generation_});
}

bool Tray::system_tray_present() const {
  if (!x11_) return false;
  GdkDisplay* display = gdk_display_get_default();
  GdkScreen* screen = gdk_display_get_default_screen(display);
  std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), gdk_x11_get_xatom_by_name_for_display(
                                                               display, selection.c_str())) != None;
}

// Puts the item where the session shows it: registered with the watcher, or
// as the status icon. Runs whenever the watcher, the bus name or the status
// icon's embedding changes.
void Tray::update_host() {
  if (shell_check_pending_) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  bool embedded = status_icon_ && gtk_status_icon_is_embedded(status_icon_.get());
  G_GNUC_END_IGNORE_DEPRECATIONS
  bool system_tray = embedded || system_tray_present();
  bool use_watcher = watcher_present_ && !(watcher_is_shell_ && system_tray);
  // Beside GNOME Shell's watcher the status icon stays up even while the
  // item is registered, so that it embeds (and the registration is dropped)
  // as soon as the shell's system tray is there.
  show_status_icon(!watcher_present_ || watcher_is_shell_);
  if (use_watcher) {
    register_with_watcher();
  } else if (registered_) {
    // The watcher has no call to drop an item: its bus name goes instead.
    registered_ = false;
    g_bus_unown_name(own_id_);
    own_bus_name();
  }

  if (watcher_present_ || system_tray) {
    no_host_reported_ = false;
  } else if (!no_host_reported_) {
    no_host_reported_ = true;
    std::fprintf(stderr,
                 "ramparo: no tray host found (no StatusNotifierWatcher on the session bus%s); the "
                 "menu-bar item appears when one starts. Hosts that show it: KDE Plasma, LXQt, "
                 "Xfce's panel, waybar, GNOME Shell with the AppIndicator extension, or an XEmbed "
                 "system tray on X11 such as trayer or stalonetray.\n",
                 x11_ ? ", no system tray on the display" : "");
  }
}

// GtkStatusIcon is deprecated, but it is the only way into an XEmbed tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void Tray::show_status_icon(bool visible) {
  // Only an X11 display has a system tray to embed into; elsewhere GTK's
  // status icon does nothing but complain.
  if (!x11_) return;
  if (!visible) {
    if (status_icon_) gtk_status_icon_set_visible(status_icon_.get(), FALSE);
    return;
  }
  if (!status_icon_) {
    status_icon_.reset(icon_ ? gtk_status_icon_new_from_pixbuf(shown_icon())
                             : gtk_status_icon_new_from_icon_name("security-high"));
    gtk_status_icon_set_title(status_icon_.get(), item_.title.c_str());
    gtk_status_icon_set_tooltip_text(status_icon_.get(), tooltip_text().c_str());
    g_signal_connect(status_icon_.get(), "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer d) {
                       static_cast<Tray*>(d)->click_status_icon();
                     }),
                     this);
    g_signal_connect(status_icon_.get(), "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer d) {
                       auto* self = static_cast<Tray*>(d);
                       gtk_menu_popup(GTK_MENU(self->menu_.get()), nullptr, nullptr,
                                      gtk_status_icon_position_menu, icon, button, time);
                     }),
                     this);
    // A middle click toggles, as on StatusNotifier hosts.
    g_signal_connect(status_icon_.get(), "button-release-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer d) -> gboolean {
                       if (event->button != 2) return FALSE;
                       static_cast<Tray*>(d)->click_status_icon();
                       return TRUE;
                     }),
                     this);
    g_signal_connect_swapped(status_icon_.get(), "notify::embedded",
                             G_CALLBACK(+[](Tray* self) { self->update_host(); }), this);
  }
  gtk_status_icon_set_visible(status_icon_.get(), TRUE);
}

void Tray::click_status_icon() const {
  GdkRectangle area;
  if (status_icon_ && gtk_status_icon_get_geometry(status_icon_.get(), nullptr, &area, nullptr)) {
    click(ScreenArea{area.x, area.y, area.width, area.height});
  } else {
    click();
  }
}

void Tray::set_state(TrayState state) {
  bool new_icon = state.dimmed != state_.dimmed;
  bool new_tooltip = state.status != state_.status;
  state_ = std::move(state);
  if (status_icon_) {
    if (new_icon && icon_) gtk_status_icon_set_from_pixbuf(status_icon_.get(), shown_icon());
    if (new_tooltip) gtk_status_icon_set_tooltip_text(status_icon_.get(), tooltip_text().c_str());
  }
  if (new_icon) emit_signal("NewIcon");
  if (new_tooltip) emit_signal("NewToolTip");
}

G_GNUC_END_IGNORE_DEPRECATIONS

std::string Tray::tooltip_text() const {
  if (state_.status.empty()) return item_.tooltip;
  return item_.tooltip + ": " + state_.status;
}

void Tray::emit_signal(const char* name) {
  if (!bus_ || !object_id_) return;
  g_dbus_connection_emit_signal(bus_.get(), nullptr, kItemPath, kItemInterface, name, nullptr,
                                nullptr);
}

void Tray::popup_menu() { gtk_menu_popup_at_pointer(GTK_MENU(menu_.get()), nullptr); }

void Tray::build_menus() {
  menu_ = sink_widget(gtk_menu_new());
  GObjectRef<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
  for (const MenuEntry& entry : item_.entries) {
    GtkWidget* menu_item = gtk_menu_item_new_with_label(entry.label.c_str());
    g_object_set_data_full(G_OBJECT(menu_item), "ramparo-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(menu_item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer d) {
                       auto* self = static_cast<Tray*>(d);
                       auto* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "ramparo-id"));
                       if (self->item_.on_menu && id) self->item_.on_menu(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), menu_item);
    gtk_widget_show(menu_item);

    GObjectRef<DbusmenuMenuitem> exported(dbusmenu_menuitem_new());
    dbusmenu_menuitem_property_set(exported.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                   entry.label.c_str());
    g_object_set_data_full(G_OBJECT(exported.get()), "ramparo-id", g_strdup(entry.id.c_str()),
                           g_free);
    g_signal_connect(exported.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer d) {
                       auto* self = static_cast<Tray*>(d);
                       auto* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "ramparo-id"));
                       if (self->item_.on_menu && id) self->item_.on_menu(id);
                     }),
                     this);
    dbusmenu_menuitem_child_append(root.get(), exported.get());
  }
  menu_server_.reset(dbusmenu_server_new(kMenuPath));
  dbusmenu_server_set_root(menu_server_.get(), root.get());
}

Result<Done> Tray::start() {
  if (!item_.icon_rgba.empty() && item_.icon_size > 0 &&
      item_.icon_rgba.size() == static_cast<size_t>(item_.icon_size) * item_.icon_size * 4) {
    GObjectRef<GdkPixbuf> view(gdk_pixbuf_new_from_data(
        const_cast<guchar*>(item_.icon_rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8, item_.icon_size,
        item_.icon_size, item_.icon_size * 4, nullptr, nullptr));
    icon_.reset(gdk_pixbuf_copy(view.get()));
    dimmed_icon_.reset(dimmed_icon(icon_.get()));
  }
  pixmaps_.reset(g_variant_ref_sink(pixmaps(icon_.get())));
  dimmed_pixmaps_.reset(g_variant_ref_sink(pixmaps(dimmed_icon_.get())));
  build_menus();
  x11_ = GDK_IS_X11_DISPLAY(gdk_display_get_default());

  GErrorHolder error;
  bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus_) {
    // Without a session bus only the system tray can show the item.
    g_warning("no session bus for the menu-bar item: %s", error.message("unknown error").c_str());
    update_host();
    return Done{};
  }
  filter_id_ = g_dbus_connection_add_filter(bus_.get(), filter_groups, nullptr, nullptr);
  using NodeInfoRef = Owned<GDBusNodeInfo, g_dbus_node_info_unref>;
  NodeInfoRef node(g_dbus_node_info_new_for_xml(kItemXml, nullptr));
  static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
  object_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, node->interfaces[0],
                                                 &vtable, this, nullptr, error.out());
  if (!object_id_)
    return fail("cannot export the menu-bar item: " + error.message("unknown error"));
  own_bus_name();
  watch_id_ =
      g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_watcher_appeared, on_watcher_vanished, this, nullptr);
  return Done{};
}

}  // namespace

Result<std::unique_ptr<GtkTray>> create_gtk_tray(TrayItem item, const std::string& app_id) {
  auto tray = std::make_unique<Tray>(std::move(item), app_id);
  if (auto started = tray->start(); !started) return fail(started.error());
  return std::unique_ptr<GtkTray>(std::move(tray));
}

}  // namespace ramparo::shell

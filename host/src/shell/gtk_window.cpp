// The panel window: a GTK top-level window holding the web view, shown and
// hidden from any thread, and the window actions the page may ask for.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "gtk_internal.hpp"

namespace ramparo::shell {

std::unique_ptr<GtkPanelWindow> GtkPanelWindow::create(const WindowConfig& config,
                                                       const AppIdentity& app,
                                                       const WindowPermissions& permissions) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return nullptr;
  PanelSurface surface = panel_surface();
  std::unique_ptr<GtkPanelWindow> panel(new GtkPanelWindow(window, permissions, surface));
  // Before the window is realized: it then becomes a layer surface rather
  // than a top-level window.
  if (surface == PanelSurface::layer) make_layer_surface(GTK_WINDOW(window), app.id.c_str());
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_widget_set_size_request(window, config.width, config.height);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  if (!app.icon_rgba.empty()) {
    // A view of the caller's pixels, copied into a pixbuf of its own.
    GObjectRef<GdkPixbuf> pixels(gdk_pixbuf_new_from_data(
        const_cast<guchar*>(app.icon_rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8, app.icon_size,
        app.icon_size, app.icon_size * 4, nullptr, nullptr));
    panel->icon_.reset(gdk_pixbuf_copy(pixels.get()));
    gtk_window_set_icon(GTK_WINDOW(window), panel->icon_.get());
  }
  if (config.transparent) {
    // The RGBA visual must be set before the window is realized.
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<GtkPanelWindow*>(d);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     self->schedule_pulse();  // stops it
                   }),
                   panel.get());
  // The pulse steps only while the window is on screen.
  g_signal_connect_after(window, "draw", G_CALLBACK(draw_pulse), panel.get());
  auto reschedule =
      +[](GtkWidget*, gpointer d) { static_cast<GtkPanelWindow*>(d)->schedule_pulse(); };
  g_signal_connect_after(window, "map", G_CALLBACK(reschedule), panel.get());
  g_signal_connect_after(window, "unmap", G_CALLBACK(reschedule), panel.get());
  if (config.hide_on_escape) {
    // After the window's own handling: the view passes on only the keys the
    // page left alone.
    g_signal_connect_after(
        window, "key-press-event",
        G_CALLBACK(+[](GtkWidget* window, GdkEventKey* key, gpointer) -> gboolean {
          if (key->keyval != GDK_KEY_Escape ||
              (key->state & gtk_accelerator_get_default_mod_mask()) != 0) {
            return FALSE;
          }
          gtk_widget_hide(window);
          return TRUE;
        }),
        nullptr);
  }
  return panel;
}

GtkPanelWindow::~GtkPanelWindow() {
  if (pulse_timer_) g_source_remove(pulse_timer_);
}

void GtkPanelWindow::take_view(GtkWidget* view, const WindowConfig& config) {
  view_ = view;
  // A page loaded again (or another one) says anew whether the dot pulses.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
                     if (event == WEBKIT_LOAD_COMMITTED)
                       static_cast<GtkPanelWindow*>(d)->show_pulse(std::nullopt);
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer d) {
                     static_cast<GtkPanelWindow*>(d)->show_pulse(std::nullopt);
                   }),
                   this);
  // A window hidden since start gets its first frame only when shown, and
  // the engine then sets up its renderer for it (0.2 s to 2 s): the view
  // waits in an offscreen window instead, where the engine sees it as
  // visible and keeps its frames and renderer current, and moves into the
  // panel window on the first show.
  if (config.visible) {
    gtk_container_add(GTK_CONTAINER(window_), view);
  } else {
    staging_.reset(gtk_offscreen_window_new());
    gtk_widget_set_size_request(staging_.get(), config.width, config.height);
    // Drawn only by the view, with the same transparency as the panel: the
    // window holds nothing until the engine's first frame arrives.
    if (GdkVisual* visual = gtk_widget_get_visual(window_))
      gtk_widget_set_visual(staging_.get(), visual);
    gtk_widget_set_app_paintable(staging_.get(), TRUE);
    gtk_container_add(GTK_CONTAINER(staging_.get()), view);
    staging_loaded_ = g_signal_connect(view, "load-changed", G_CALLBACK(staging_loaded), this);
  }
}

void GtkPanelWindow::staging_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer panel) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* self = static_cast<GtkPanelWindow*>(panel);
  g_signal_handler_disconnect(view, self->staging_loaded_);
  self->staging_loaded_ = 0;
  // Shown once the page has loaded and made its first calls: setting up the
  // renderer (compiling the software renderer's shaders) takes the
  // processor for a while, and the page's start comes first.
  gtk_widget_show_all(self->staging_.get());
  // Once the page has drawn a frame there, its renderer is set up and the
  // offscreen window is hidden: while the engine sees the view as visible
  // it draws every frame of the page's animations for no one (the status
  // dot's pulse kept more than a core busy with software rendering), and
  // the page's timers and frames run as if it were shown.
  self->staging_drawn_ = g_signal_connect_after(view, "draw", G_CALLBACK(staging_drew), self);
}

namespace {

// Whether what was drawn through `cr` holds anything: the engine's first
// frame has reached the window (before it, the view draws nothing). Where
// that cannot be told, yes.
bool drew_something(cairo_t* cr) {
  cairo_surface_t* image = cairo_surface_map_to_image(cairo_get_target(cr), nullptr);
  bool found = false;
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS ||
      cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) {
    found = true;
  } else {
    cairo_surface_flush(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    int stride = cairo_image_surface_get_stride(image);
    int width = cairo_image_surface_get_width(image);
    int height = cairo_image_surface_get_height(image);
    for (int y = 0; y < height && !found; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
      found = std::any_of(row, row + width, [](uint32_t pixel) { return pixel != 0; });
    }
  }
  cairo_surface_unmap_image(cairo_get_target(cr), image);
  return found;
}

}  // namespace

gboolean GtkPanelWindow::staging_drew(GtkWidget* view, cairo_t* cr, gpointer panel) {
  auto* self = static_cast<GtkPanelWindow*>(panel);
  if (webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)) || !drew_something(cr)) return FALSE;
  g_signal_handler_disconnect(view, self->staging_drawn_);
  self->staging_drawn_ = 0;
  // Not from inside the drawing itself.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer panel) -> gboolean {
        auto* self = static_cast<GtkPanelWindow*>(panel);
        if (self->staging_) gtk_widget_hide(self->staging_.get());
        return G_SOURCE_REMOVE;
      },
      self, nullptr);
  return FALSE;
}

std::optional<bool> GtkPanelWindow::is_visible() {
  return on_main([this]() -> std::optional<bool> {
    if (!window_) return std::nullopt;
    return gtk_widget_get_visible(window_) != FALSE;
  });
}

bool GtkPanelWindow::show() {
  return on_main([this] {
    if (!window_) return false;
    if (staging_) {
      if (staging_loaded_) g_signal_handler_disconnect(view_, staging_loaded_);
      if (staging_drawn_) g_signal_handler_disconnect(view_, staging_drawn_);
      staging_loaded_ = staging_drawn_ = 0;
      // Moved with its drawing window, staying realized. Removing the view
      // and adding it again unrealizes it, and the engine drops its last
      // frame on unrealize (without handing the buffer back to the web
      // process): the window shows nothing until the page sends a new frame,
      // and under a window manager none came, so the first show stayed
      // empty. GTK moves a realized widget between realized parents only
      // through this call, deprecated but kept through GTK 3.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_widget_reparent(view_, window_);
      G_GNUC_END_IGNORE_DEPRECATIONS
      staging_.reset();
    }
    gtk_widget_show(window_);
    // Set again for the surface just mapped: GTK sends a Wayland surface's
    // input region only when it changes, and KWin takes a layer surface
    // mapped again without one as taking input everywhere, so the panel's
    // transparent margin, over the right end of Plasma's bar, took every
    // click on the tray item from the second show on.
    gtk_widget_input_shape_combine_region(window_, input_region_.get());
    return true;
  });
}

bool GtkPanelWindow::hide() {
  return on_main([this] {
    if (!window_) return false;
    gtk_widget_hide(window_);
    return true;
  });
}

bool GtkPanelWindow::focus() {
  return on_main([this] {
    if (!window_) return false;
    gtk_window_present(GTK_WINDOW(window_));
    return true;
  });
}

void GtkPanelWindow::place_near(std::optional<ScreenArea> at) {
  on_main([this, at] {
    if (!window_) return false;
    if (surface_ == PanelSurface::layer) {
      if (at) place_layer_surface(GTK_WINDOW(window_), at);
    } else if (surface_ == PanelSurface::x11_window && !dragged_) {
      // Shown again where it was, unless the item says where it is now.
      std::optional<ScreenArea> item = at;
      if (!item && !placed_) item = pointer_position(window_);
      if (item) place_x11_window(GTK_WINDOW(window_), *item);
      placed_ = placed_ || item.has_value();
    }
    return true;
  });
}

GtkWindow* GtkPanelWindow::begin_dialog() {
  if (!window_) return nullptr;
  yield_keyboard(GTK_WINDOW(window_), surface_, true);
  // A layer surface is no top-level window that a dialog could belong to.
  return surface_ == PanelSurface::layer ? nullptr : GTK_WINDOW(window_);
}

void GtkPanelWindow::end_dialog() {
  if (!window_) return;
  yield_keyboard(GTK_WINDOW(window_), surface_, false);
  // The keyboard goes back to the panel, where the user was.
  if (gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
}

std::optional<ScreenSize> GtkPanelWindow::monitor_size() {
  return on_main([this] { return monitor_size_now(); });
}

std::optional<ScreenSize> GtkPanelWindow::monitor_size_now() {
  if (!window_) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window) return std::nullopt;
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk_window);
  if (!monitor) return std::nullopt;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return ScreenSize{static_cast<double>(geometry.width) * scale,
                    static_cast<double>(geometry.height) * scale};
}

void GtkPanelWindow::start_drag() {
  if (!window_) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Where the user puts the panel, it stays.
  dragged_ = true;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void GtkPanelWindow::answer_action(JSCValue* message, WebKitScriptMessageReply* reply,
                                   bool from_own_page) {
  std::string action = string_property(message, "action");
  bool allowed = from_own_page && window_ &&
                 ((action == "start_dragging" && permissions_.start_dragging) ||
                  (action == "toggle_maximize" && permissions_.toggle_maximize));
  if (!allowed) {
    std::string error = "window." + action + " not allowed by the panel permission set";
    webkit_script_message_reply_return_error_message(reply, error.c_str());
    return;
  }
  if (action == "start_dragging") {
    start_drag();
  } else if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
  reply_value(reply, GObjectRef<JSCValue>(jsc_value_new_undefined(jsc_value_get_context(message))));
}

// Pixels the window's outline reaches beyond the drawn boxes: a focus ring's
// width and offset.
constexpr int kOutlineAllowance = 4;

// The window's outline (its X bounding shape) around the drawn boxes, or
// the whole window. openbox and xfwm4 frame the window with its outline and
// take the clicks that its input shape lets through themselves. Set on the X
// window itself: a shape set through GDK also clips what GTK draws into the
// window's children, and the web view then left most of the card undrawn.
void GtkPanelWindow::set_outline(const cairo_region_t* drawn) {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  ::Window xid = GDK_WINDOW_XID(gdk_window);
  if (!drawn) {
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  // The X window's own size: a hidden window's allocation is 1 x 1, and an
  // outline cut to it while the page reported new boxes stayed 1 x 1 once
  // shown (nothing drawn until the layout changed again).
  int width = gdk_window_get_width(gdk_window);
  int height = gdk_window_get_height(gdk_window);
  int scale = gdk_window_get_scale_factor(gdk_window);
  std::vector<XRectangle> rects;
  for (int i = 0; i < cairo_region_num_rectangles(drawn); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(drawn, i, &r);
    int left = std::max(r.x - kOutlineAllowance, 0);
    int top = std::max(r.y - kOutlineAllowance, 0);
    int right = std::min(r.x + r.width + kOutlineAllowance, width);
    int bottom = std::min(r.y + r.height + kOutlineAllowance, height);
    if (right <= left || bottom <= top) continue;
    rects.push_back({static_cast<short>(left * scale), static_cast<short>(top * scale),
                     static_cast<unsigned short>((right - left) * scale),
                     static_cast<unsigned short>((bottom - top) * scale)});
  }
  XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rects.data(),
                          static_cast<int>(rects.size()), ShapeSet, Unsorted);
}

void GtkPanelWindow::set_drawn_area(JSCValue* message, WebKitScriptMessageReply* reply,
                                    bool from_own_page) {
  if (!from_own_page || !window_) {
    webkit_script_message_reply_return_error_message(reply, "not the panel's page");
    return;
  }
  GObjectRef<JSCValue> rects(jsc_value_object_get_property(message, "rects"));
  GCharPtr json(jsc_value_is_array(rects.get()) ? jsc_value_to_json(rects.get(), 0) : nullptr);
  auto boxes = nlohmann::json::parse(json ? json.get() : "[]", nullptr, false);
  CairoRegionRef region(cairo_region_create());
  if (boxes.is_array()) {
    for (const auto& box : boxes) {
      if (!box.is_array() || box.size() != 4) continue;
      double edges[4];
      bool numbers = true;
      for (size_t i = 0; i < 4; ++i) {
        numbers = numbers && box[i].is_number();
        edges[i] = numbers ? box[i].get<double>() : 0;
      }
      if (!numbers) continue;
      // Whole pixels covering the box: a click on its antialiased edge
      // still lands on the panel.
      int left = static_cast<int>(std::floor(edges[0]));
      int top = static_cast<int>(std::floor(edges[1]));
      int right = static_cast<int>(std::ceil(edges[0] + edges[2]));
      int bottom = static_cast<int>(std::ceil(edges[1] + edges[3]));
      if (right <= left || bottom <= top) continue;
      cairo_rectangle_int_t r{left, top, right - left, bottom - top};
      cairo_region_union_rectangle(region.get(), &r);
    }
  }
  // Nothing drawn (a page still loading, or one that reports nothing):
  // the whole window, as without a shape.
  bool whole = cairo_region_is_empty(region.get());
  gtk_widget_input_shape_combine_region(window_, whole ? nullptr : region.get());
  set_outline(whole ? nullptr : region.get());
  // What the outline now takes in was never drawn, and the view paints a
  // part of itself that a redraw asks for upside down (see redraw_pulse):
  // the whole window is drawn again, or the new parts stayed empty.
  gtk_widget_queue_draw(window_);
  input_region_ = whole ? CairoRegionRef() : std::move(region);
  reply_value(reply, GObjectRef<JSCValue>(jsc_value_new_undefined(jsc_value_get_context(message))));
}

void GtkPanelWindow::set_pulse(JSCValue* message, WebKitScriptMessageReply* reply,
                               bool from_own_page) {
  if (!from_own_page || !window_) {
    webkit_script_message_reply_return_error_message(reply, "not the panel's page");
    return;
  }
  GCharPtr json(jsc_value_to_json(message, 0));
  auto dot = parse_pulse_dot(json ? json.get() : "");
  if (!dot) {
    webkit_script_message_reply_return_error_message(reply, dot.error().c_str());
    return;
  }
  show_pulse(std::move(*dot));
  reply_value(reply, GObjectRef<JSCValue>(jsc_value_new_undefined(jsc_value_get_context(message))));
}

void GtkPanelWindow::show_pulse(std::optional<PulseDot> dot) {
  // The same cycle moved or recoloured (a new layout) keeps its phase.
  bool same_cycle = pulse_ && dot && pulse_->steps.size() == dot->steps.size() &&
                    pulse_->cycle_ms == dot->cycle_ms;
  if (!same_cycle) pulse_start_us_ = g_get_monotonic_time();
  redraw_pulse();  // where it was
  pulse_ = std::move(dot);
  redraw_pulse();
  schedule_pulse();
}

double GtkPanelWindow::pulse_ms() const {
  if (pulse_ && pulse_->paused_at_ms) return *pulse_->paused_at_ms;
  return static_cast<double>(g_get_monotonic_time() - pulse_start_us_) / 1000;
}

// On whole device pixels, where the engine places the page's own dot (a
// layer of its own): a dot at y = 23.5 is drawn from 24.
std::pair<double, double> GtkPanelWindow::pulse_origin() const {
  GtkAllocation view;
  gtk_widget_get_allocation(view_, &view);
  double scale = gtk_widget_get_scale_factor(view_);
  return {view.x + std::round(pulse_->x * scale) / scale,
          view.y + std::round(pulse_->y * scale) / scale};
}

void GtkPanelWindow::redraw_pulse() {
  if (!pulse_ || !window_ || !view_) return;
  auto [x, y] = pulse_origin();
  // Whole pixels around the dot, with one more for its antialiased rim.
  int left = static_cast<int>(std::floor(x)) - 1;
  int top = static_cast<int>(std::floor(y)) - 1;
  int right = static_cast<int>(std::ceil(x + pulse_->width)) + 1;
  int bottom = static_cast<int>(std::ceil(y + pulse_->height)) + 1;
  gtk_widget_queue_draw_area(window_, left, top, right - left, bottom - top);
  // The view paints the part of itself a redraw asks for from its last
  // frame, but WebKitGTK 2.50 (GTK 3, frames in shared memory) fills that
  // part's box upside down: it flips the frame and then the box with it.
  // Asking for the dot's mirror image too makes the box symmetric top to
  // bottom, and the view then paints it where it belongs.
  GtkAllocation view;
  gtk_widget_get_allocation(view_, &view);
  gtk_widget_queue_draw_area(window_, left, 2 * view.y + view.height - bottom, right - left,
                             bottom - top);
}

void GtkPanelWindow::schedule_pulse() {
  if (pulse_timer_) g_source_remove(pulse_timer_);
  pulse_timer_ = 0;
  if (!pulse_ || pulse_->paused_at_ms || !window_ || !gtk_widget_get_mapped(window_)) return;
  auto wait = static_cast<guint>(std::ceil(pulse_->until_next_step(pulse_ms())));
  pulse_timer_ = g_timeout_add(
      std::max(wait, 1u),
      +[](gpointer d) -> gboolean {
        auto* self = static_cast<GtkPanelWindow*>(d);
        self->pulse_timer_ = 0;
        self->redraw_pulse();
        self->schedule_pulse();
        return G_SOURCE_REMOVE;
      },
      this);
}

// After the view has drawn: the dot over it, as the engine would composite
// the page's own (source over, at the step's opacity).
gboolean GtkPanelWindow::draw_pulse(GtkWidget*, cairo_t* cr, gpointer panel) {
  auto* self = static_cast<GtkPanelWindow*>(panel);
  if (!self->pulse_ || !self->view_) return FALSE;
  const PulseDot& dot = *self->pulse_;
  auto [x, y] = self->pulse_origin();
  cairo_save(cr);
  cairo_translate(cr, x + dot.width / 2, y + dot.height / 2);
  cairo_scale(cr, dot.width / 2, dot.height / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * G_PI);
  cairo_restore(cr);
  cairo_set_source_rgba(cr, dot.red, dot.green, dot.blue,
                        dot.alpha * dot.opacity_at(self->pulse_ms()));
  cairo_fill(cr);
  return FALSE;
}

}  // namespace ramparo::shell

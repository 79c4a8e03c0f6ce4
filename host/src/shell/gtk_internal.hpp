// What the GTK shell's sources share; included by them only. The shell
// (gtk_app.cpp) is put together from the panel window (gtk_window.cpp), the
// web view (gtk_webview.cpp) serving the page under its own origin
// (gtk_scheme.cpp), the Command bridge (gtk_bridge.cpp), which reads the
// page's messages (gtk_message.cpp), the dialogs that ask the page's prompts
// (gtk_prompt.cpp), and the menu-bar item (gtk_tray.cpp); the kind of
// desktop session it runs in is decided in gtk_session.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtk_handles.hpp"
#include "held_answers.hpp"
#include "pulse_dot.hpp"
#include "shell.hpp"

namespace ramparo::shell {

// ---------------------------------------------------------------------------
// The main thread (gtk_app.cpp). It owns every GTK object; command calls run
// on a worker thread, and what they ask of the window is done here.

bool on_main_thread();

// Runs `job` on the main thread and returns once it has run: at once on the
// main thread, otherwise through the main loop while the caller waits. Once
// the shell has gone away (the loop may have ended) a waiting caller never
// returns: the process is ending.
void run_on_main(const std::function<void()>& job);

// Runs fn on the main thread and returns its value.
template <typename Fn>
auto on_main(Fn fn) -> decltype(fn()) {
  if (on_main_thread()) return fn();
  std::optional<decltype(fn())> value;
  run_on_main([&] { value = fn(); });
  return *value;
}

// ---------------------------------------------------------------------------
// The desktop session (gtk_session.cpp), decided once at start.

// Before GTK opens its display: on a Wayland compositor without the
// layer-shell protocol, GTK is sent to Xwayland when it is there. A
// GDK_BACKEND the user set is left alone.
void choose_display_backend();

enum class PanelSurface {
  // An X11 top-level window (X11 or Xwayland), framed and stacked by the
  // window manager and placed by the program next to the menu-bar item.
  x11_window,
  // A plain Wayland top-level window (no layer-shell): the compositor
  // places it.
  wayland_window,
  // A layer-shell surface above all windows, anchored at a screen corner.
  layer,
};

// What the panel is on the display GTK opened.
PanelSurface panel_surface();

// Makes `window` (not yet realized) a layer-shell surface named `name` to the
// compositor, at the top right corner until placed otherwise.
void make_layer_surface(GtkWindow* window, const char* name);

// Anchors the layer surface at the right of the monitor under `near`, at its
// top or bottom, whichever is nearer `near`; with nothing, the compositor's
// monitor, top right.
void place_layer_surface(GtkWindow* window, std::optional<ScreenArea> near);

// Moves the X11 window `window` (not shown) next to the item at `item`:
// centred on it across, below it when it lies in the upper half of its
// monitor and above it otherwise, within the monitor's work area (clear of
// the desktop's bars).
void place_x11_window(GtkWindow* window, ScreenArea item);

// Where the pointer is, in the desktop's logical points.
std::optional<ScreenArea> pointer_position(GtkWidget* widget);

// Lets another window of the program take the keyboard while it is up (a
// dialog), where the panel's surface would otherwise hold it; `yield` false
// takes it back.
void yield_keyboard(GtkWindow* window, PanelSurface surface, bool yield);

// ---------------------------------------------------------------------------
// The page's origin (gtk_scheme.cpp): the page is served from memory under
// ramparo://localhost.

inline constexpr const char* kScheme = "ramparo";
inline constexpr const char* kOrigin = "ramparo://localhost";

// Whether `uri` is a page of the panel's own origin.
bool is_own_page(const char* uri);

// Serves `content` (which outlives `context`) under the page's origin.
void register_content_scheme(WebKitWebContext* context, const Content* content);

// ---------------------------------------------------------------------------
// The page's messages and their replies (gtk_message.cpp).

// The string property `name` of a message from the page; empty when the
// message is not an object or the property is not a string.
std::string string_property(JSCValue* message, const char* name);

// The number property `name`; nothing when it is not a number.
std::optional<double> number_property(JSCValue* message, const char* name);

// Turns the page's message {command, args} (or {command, bytes}) into a
// CommandRequest; nothing when it is not one.
std::optional<CommandRequest> decode_call(JSCValue* message);

// Answers a message with `value`.
void reply_value(WebKitScriptMessageReply* reply, GObjectRef<JSCValue> value);

// ---------------------------------------------------------------------------
// The panel window (gtk_window.cpp).

class GtkPanelWindow final : public Window {
 public:
  // The top-level window as `config` has it, with the app's icon.
  static std::unique_ptr<GtkPanelWindow> create(const WindowConfig& config, const AppIdentity& app,
                                                const WindowPermissions& permissions);
  ~GtkPanelWindow() override;

  // Puts the web view in the window: at once when the window starts
  // visible, otherwise in an offscreen window until the first show.
  void take_view(GtkWidget* view, const WindowConfig& config);

  std::optional<bool> is_visible() override;
  bool show() override;
  bool hide() override;
  bool focus() override;
  void place_near(std::optional<ScreenArea> at) override;
  std::optional<ScreenSize> monitor_size() override;

  // Answers the page's window action {action}, which the permissions allow
  // only from the panel's own page.
  void answer_action(JSCValue* message, WebKitScriptMessageReply* reply, bool from_own_page);

  // Lets pointer input reach the window only where the page draws, as
  // {rects: [[x, y, width, height], ...]} in the page's pixels; clicks on
  // the transparent rest go to the windows beneath. No rects: the whole
  // window.
  void set_drawn_area(JSCValue* message, WebKitScriptMessageReply* reply, bool from_own_page);

  // Draws the page's pulsing dot in the window, over the view, as
  // parse_pulse_dot reads {rect, color, steps, duration[, pausedAt]}; a
  // message without a rect takes it away. The page hides its own dot while
  // the window draws it.
  void set_pulse(JSCValue* message, WebKitScriptMessageReply* reply, bool from_own_page);

  // A dialog of the program's own comes up over the panel: the window it
  // belongs to (nothing where a dialog can't belong to the panel's surface),
  // with the keyboard let go to it. end_dialog when it has gone.
  GtkWindow* begin_dialog();
  void end_dialog();

  // Nothing once the window is destroyed.
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_ ? WEBKIT_WEB_VIEW(view_) : nullptr; }

 private:
  GtkPanelWindow(GtkWidget* window, const WindowPermissions& permissions, PanelSurface surface)
      : window_(window), permissions_(permissions), surface_(surface) {}
  std::optional<ScreenSize> monitor_size_now();
  void set_outline(const cairo_region_t* drawn);
  void start_drag();
  static void staging_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer panel);
  static gboolean staging_drew(GtkWidget* view, cairo_t* cr, gpointer panel);
  void show_pulse(std::optional<PulseDot> dot);
  double pulse_ms() const;
  // Where the dot's box starts in the window, on whole device pixels.
  std::pair<double, double> pulse_origin() const;
  void redraw_pulse();
  // Sets the timer for the pulse's next step while the window is mapped.
  void schedule_pulse();
  static gboolean draw_pulse(GtkWidget* window, cairo_t* cr, gpointer panel);

  GtkWidget* window_;  // owned by GTK until destroyed
  WindowPermissions permissions_;
  PanelSurface surface_;
  // The X11 window has been placed next to the item; the user has dragged it.
  bool placed_ = false;
  bool dragged_ = false;
  GObjectRef<GdkPixbuf> icon_;
  // Holds the view until the first show; hidden once the page has drawn.
  Toplevel staging_;
  gulong staging_loaded_ = 0;
  gulong staging_drawn_ = 0;
  GtkWidget* view_ = nullptr;
  // The input region last set from the page's boxes; none: the whole window.
  CairoRegionRef input_region_;
  std::optional<PulseDot> pulse_;
  gint64 pulse_start_us_ = 0;  // when its cycle began
  guint pulse_timer_ = 0;
};

// ---------------------------------------------------------------------------
// The page's prompts (gtk_prompt.cpp).

// Asks the page's prompt `script` in a dialog of the program's own over
// `panel` (a prompt whose message is one of `file_prompts` with a file
// chooser; others titled `app_name`), answered when it closes. False for
// other script dialogs (alerts, confirmations), left to the engine.
bool ask_prompt(GtkPanelWindow& panel, WebKitScriptDialog* script,
                const std::vector<FilePrompt>& file_prompts, const std::string& app_name);

// ---------------------------------------------------------------------------
// The web view (gtk_webview.cpp).

// What happens in the web view that the shell answers.
class PageEvents {
 public:
  // The page's messages on its two channels, "ramparo" and "ramparo_window".
  virtual void on_command(JSCValue* message, WebKitScriptMessageReply* reply) = 0;
  virtual void on_window_action(JSCValue* message, WebKitScriptMessageReply* reply) = 0;
  // The boxes the page draws, from the shell's own script in the page
  // ("ramparo_shape", transparent windows only).
  virtual void on_drawn_area(JSCValue* message, WebKitScriptMessageReply* reply) = 0;
  // The status dot's pulse, which the window draws ("ramparo_pulse").
  virtual void on_pulse(JSCValue* message, WebKitScriptMessageReply* reply) = 0;
  // A script dialog of the page (alert, confirm, prompt); true when it is
  // answered here, false for the engine's own.
  virtual bool on_script_dialog(WebKitScriptDialog* dialog) = 0;
  // The view a WebDriver session drives; nothing once it is gone.
  virtual WebKitWebView* automated_view() = 0;
  // The page closed itself (window.close(), test builds).
  virtual void on_close() = 0;
  // The web process ended, and the page with it (it may be loaded again).
  virtual void on_page_gone() = 0;

 protected:
  ~PageEvents() = default;
};

struct WebViewSetup {
  const AppIdentity* app;  // outlives the view, as do content and events
  const Content* content;
  PageEvents* events;
  bool automation = false;
  bool transparent = false;
};

// The web view for the page, in an ephemeral context (the panel keeps nothing
// of its own on disk): floating, for the window to take.
Result<WebKitWebView*> create_web_view(const WebViewSetup& setup);

// ---------------------------------------------------------------------------
// The Command bridge (gtk_bridge.cpp).

class CommandBridge {
 public:
  CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;
  ~CommandBridge() { stop(); }

  void set_handler(CommandHandler handler, std::vector<std::string> at_once,
                   std::vector<std::string> apart);
  // Starts the worker threads.
  void start();
  // Ends the worker threads: calls not yet started are dropped; those
  // running, if any, may be waiting for the ended main loop, so they are not
  // waited for.
  void stop();
  // Answers the page's message on the command channel.
  void receive(JSCValue* message, WebKitScriptMessageReply* reply, bool from_own_page);
  // Drops the big answers held for the page (when the page is gone).
  void drop_held();

 private:
  struct PendingCall;

  static void run_call(gpointer call, gpointer bridge);
  static gboolean finish_call(gpointer call);
  // The reply's value for a big answer: how to fetch its parts.
  Result<GObjectRef<JSCValue>> hold(std::string text, bool lines, JSCContext* context);
  void answer_part(JSCValue* message, WebKitScriptMessageReply* reply);
  // Keeps a timer on the main loop for the next held answer's end of life,
  // while any is held.
  void schedule_expiry(std::optional<gint64> next);
  static gboolean on_expiry(gpointer bridge);

  CommandHandler handler_;
  std::vector<std::string> at_once_;
  std::vector<std::string> apart_;
  // The worker thread that runs command calls, one at a time in call order.
  GThreadPool* commands_ = nullptr;
  // The workers of the calls named in apart_, up to kApartWorkers at once.
  GThreadPool* apart_calls_ = nullptr;
  // Answers too big for one reply, kept by token until the page has taken
  // all their parts (see finish_call); on the main thread only.
  HeldAnswers held_;
  guint expiry_timer_ = 0;
  gint64 expiry_at_ = 0;
};

}  // namespace ramparo::shell

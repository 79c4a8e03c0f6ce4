// The window shell on GTK 3 + WebKitGTK; the menu-bar item is in gtk_tray.cpp.
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "gtk_tray.hpp"
#include "shell.hpp"

namespace ramparo::shell {
namespace {

// The page is served from memory under this origin.
constexpr const char* kScheme = "ramparo";
constexpr const char* kOrigin = "ramparo://localhost";

// Served with the page: scripts and styles only from the page's own origin,
// no frames, no plug-ins, so that nothing but the panel's page can reach the
// Command bridge.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; "
    "frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

bool is_own_page(const char* uri) {
  if (!uri) return false;
  size_t n = std::strlen(kOrigin);
  return std::strncmp(uri, kOrigin, n) == 0 && uri[n] == '/';
}

bool is_web_link(const char* uri) {
  return uri && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"));
}

// The string property `name` of a message from the page; empty when the
// message is not an object or the property is not a string.
std::string string_property(JSCValue* message, const char* name) {
  std::string text;
  if (!jsc_value_is_object(message)) return text;
  JSCValue* value = jsc_value_object_get_property(message, name);
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  g_object_unref(value);
  return text;
}

// ---------------------------------------------------------------------------
// Command calls run on a worker thread (see on_command); what they ask of the
// window is done on the main thread, which owns every GTK object.

GThread* main_thread = nullptr;

// Set when the shell goes away: a worker waiting for the main loop stops
// waiting (the loop may have ended).
std::mutex main_calls_lock;
std::condition_variable main_calls_done;
bool main_calls_closed = false;

// Runs fn on the main thread and returns its value: at once on the main
// thread, otherwise through the main loop while the caller waits.
template <typename Fn>
auto on_main(Fn fn) -> decltype(fn()) {
  using T = decltype(fn());
  if (g_thread_self() == main_thread) return fn();
  struct Job {
    Fn fn;
    std::optional<T> value;
  } job{std::move(fn), std::nullopt};
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        T value = j->fn();
        std::lock_guard lock(main_calls_lock);
        j->value = std::move(value);
        main_calls_done.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock lock(main_calls_lock);
  main_calls_done.wait(lock, [&] { return job.value.has_value() || main_calls_closed; });
  // Once closed, the job may still be queued and must outlive this frame;
  // the process is ending, so the worker never returns from here.
  if (!job.value) main_calls_done.wait(lock, [] { return false; });
  return *job.value;
}

class GtkPanelWindow final : public Window {
 public:
  explicit GtkPanelWindow(GtkWidget* window) : window_(window) {}
  ~GtkPanelWindow() override {
    if (staging_) gtk_widget_destroy(staging_);
  }

  // Until the first show, the web view lives in an offscreen window, where
  // the engine sees it as visible and keeps its frames and renderer current.
  void stage(GtkWidget* view, int width, int height) {
    staging_ = gtk_offscreen_window_new();
    gtk_widget_set_size_request(staging_, width, height);
    gtk_container_add(GTK_CONTAINER(staging_), view);
    gtk_widget_show_all(staging_);
    view_ = view;
  }

  std::optional<bool> is_visible() override {
    return on_main([this]() -> std::optional<bool> {
      if (!window_) return std::nullopt;
      return gtk_widget_get_visible(window_) != FALSE;
    });
  }
  bool show() override {
    return on_main([this] {
      if (!window_) return false;
      if (staging_) {
        g_object_ref(view_);
        gtk_container_remove(GTK_CONTAINER(staging_), view_);
        gtk_container_add(GTK_CONTAINER(window_), view_);
        g_object_unref(view_);
        gtk_widget_destroy(staging_);
        staging_ = nullptr;
      }
      gtk_widget_show(window_);
      return true;
    });
  }
  bool hide() override {
    return on_main([this] {
      if (!window_) return false;
      gtk_widget_hide(window_);
      return true;
    });
  }
  bool focus() override {
    return on_main([this] {
      if (!window_) return false;
      gtk_window_present(GTK_WINDOW(window_));
      return true;
    });
  }
  std::optional<ScreenSize> monitor_size() override {
    return on_main([this] { return monitor_size_now(); });
  }

  void forget() { window_ = nullptr; }
  GtkWidget* widget() const { return window_; }

 private:
  std::optional<ScreenSize> monitor_size_now() {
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

  GtkWidget* window_;
  GtkWidget* staging_ = nullptr;
  GtkWidget* view_ = nullptr;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(const Options& options) : options_(options) {}

  ~GtkShell() override {
    {
      std::lock_guard lock(main_calls_lock);
      main_calls_closed = true;
      main_calls_done.notify_all();
    }
    // Calls not yet started are dropped; the one running, if any, may be
    // waiting for the ended main loop, so it is not waited for.
    if (commands_) g_thread_pool_free(commands_, TRUE, FALSE);
    if (icon_) g_object_unref(icon_);
  }

  void set_command_handler(CommandHandler handler, std::vector<std::string> at_once) override {
    handler_ = std::move(handler);
    at_once_ = std::move(at_once);
  }

  Result<Done> start(const AppIdentity& app, const WindowConfig& config,
                     const WindowPermissions& permissions, Content content) override;

  Window* window(std::string_view label) override {
    if (!panel_ || !panel_->widget() || label != label_) return nullptr;
    return panel_.get();
  }

  Result<Done> add_tray_item(TrayItem item) override;

  int run() override {
    running_ = true;
    gtk_main();
    running_ = false;
    return exit_code_;
  }

  bool request_exit(int code) override {
    if (!running_) return false;
    exit_code_ = code;
    gtk_main_quit();
    return true;
  }

  void cleanup() override {
    if (panel_ && panel_->widget()) gtk_widget_destroy(panel_->widget());
  }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_command(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data);
  static void run_call(gpointer call, gpointer data);
  static gboolean finish_call(gpointer call);
  void answer_part(JSCValue* message, WebKitScriptMessageReply* reply);
  static gboolean on_window_action(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);

  bool from_own_page() const { return is_own_page(webkit_web_view_get_uri(view_)); }
  void start_drag();

  Options options_;
  CommandHandler handler_;
  // The worker thread that runs command calls, one at a time in call order.
  GThreadPool* commands_ = nullptr;
  std::vector<std::string> at_once_;
  // Answers too big for one reply, kept by token until the page has taken
  // all their parts (see finish_call).
  struct HeldAnswer {
    std::string text;
    std::vector<size_t> ends;  // where each part ends in text
    std::vector<bool> taken;
    size_t left = 0;  // parts not yet taken
    gint64 since = 0;
  };
  std::map<std::string, HeldAnswer> held_;
  Content content_;
  WindowPermissions permissions_;
  AppIdentity app_;
  std::string label_;
  std::unique_ptr<GtkPanelWindow> panel_;
  WebKitWebView* view_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  std::unique_ptr<GtkTray> tray_;
  bool running_ = false;
  int exit_code_ = 0;
};

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Only the panel's own origin is served; the path decides the file.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  ContentResponse response{404, "text/plain", "Not Found"};
  if (is_own_page(uri) && self->content_.serve) {
    response = self->content_.serve(webkit_uri_scheme_request_get_path(request));
  }
  gsize size = response.body.size();
  gpointer bytes = g_memdup2(response.body.data(), size);
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  std::string content_type(response.content_type);
  webkit_uri_scheme_response_set_content_type(reply, content_type.c_str());
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status),
                                        response.status == 200 ? "OK" : "Not Found");
  // fetch() sees the content type only through the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
}

// Turns the page's message {command, args} into a CommandRequest.
std::optional<CommandRequest> decode_call(JSCValue* message) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  JSCValue* command = jsc_value_object_get_property(message, "command");
  if (!jsc_value_is_string(command)) {
    g_object_unref(command);
    return std::nullopt;
  }
  // Taken whole, with its length: a NUL inside the name is part of it (and
  // so matches no command), not its end.
  GBytes* name = jsc_value_to_string_as_bytes(command);
  g_object_unref(command);
  CommandRequest request;
  gsize name_size = 0;
  const auto* name_data = static_cast<const char*>(g_bytes_get_data(name, &name_size));
  request.name.assign(name_data ? name_data : "", name_data ? name_size : 0);
  g_bytes_unref(name);

  // Binary payloads cross from the web process as a plain array of byte
  // values under "bytes": the message serialisation does not keep
  // ArrayBuffers.
  JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
  if (jsc_value_is_array(bytes)) {
    char* json = jsc_value_to_json(bytes, 0);
    auto values = nlohmann::json::parse(json ? json : "[]", nullptr, false);
    g_free(json);
    std::vector<uint8_t> raw;
    if (values.is_array()) {
      for (const auto& v : values) raw.push_back(v.is_number_unsigned() ? v.get<uint8_t>() : 0);
    }
    request.arguments = std::move(raw);
    g_object_unref(bytes);
    return request;
  }
  g_object_unref(bytes);

  JSCValue* args = jsc_value_object_get_property(message, "args");
  if (!jsc_value_is_undefined(args) && !jsc_value_is_null(args)) {
    char* json = jsc_value_to_json(args, 0);
    request = CommandRequest::from_json(std::move(request.name), json ? json : "{}");
    g_free(json);
  }
  g_object_unref(args);
  return request;
}

// One command call on its way from the page through the worker and back.
struct PendingCall {
  GtkShell* shell;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  CommandRequest request;
  std::optional<CommandOutcome> outcome;
};

// A call is decoded here, run on the worker thread (reading a large
// blocklist and writing its JSON takes long enough to stall the menu-bar
// item and the window), and answered back on the main loop. The answer is
// the value's JSON text as one string, which the page parses: the engine
// carries one string between its processes many times faster than the
// object graph of a large answer, which took seconds to serialise.
gboolean GtkShell::on_command(WebKitUserContentManager*, JSCValue* message,
                              WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (!self->from_own_page()) {
    webkit_script_message_reply_return_error_message(
        reply, "Command bridge refused: the call did not come from the panel's page");
    return TRUE;
  }
  if (jsc_value_is_object(message) && jsc_value_object_has_property(message, "part")) {
    self->answer_part(message, reply);
    return TRUE;
  }
  auto request = decode_call(message);
  if (!request) {
    webkit_script_message_reply_return_error_message(reply, "malformed command call");
    return TRUE;
  }
  auto* call = new PendingCall{self, webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                               std::move(*request), std::nullopt};
  bool at_once = std::find(self->at_once_.begin(), self->at_once_.end(), call->request.name) !=
                 self->at_once_.end();
  GError* error = nullptr;
  if (at_once || !self->commands_ || !g_thread_pool_push(self->commands_, call, &error)) {
    // Quick calls that only ask the window, and any call when there is no
    // worker, run here.
    if (error) g_error_free(error);
    run_call(call, self);
  }
  return TRUE;
}

void GtkShell::run_call(gpointer data, gpointer shell) {
  auto* call = static_cast<PendingCall*>(data);
  auto* self = static_cast<GtkShell*>(shell);
  call->outcome = self->handler_
                      ? self->handler_(call->request)
                      : CommandOutcome(fail("Command " + call->request.name + " not found"));
  if (g_thread_self() == main_thread) {
    finish_call(call);
  } else {
    g_idle_add_full(G_PRIORITY_DEFAULT, finish_call, call, nullptr);
  }
}

// Replies of more than this many bytes of JSON text are sent in parts of
// about this size: WebKit copies a reply's string on the main thread, and one
// of tens of megabytes held the main loop (and with it the menu-bar item) for
// seconds. The main loop's longest wait grows with the part (measured at 1M
// entries on a busy machine: 256 KiB about 20-55 ms, 1 MiB about 100 ms,
// 4 MiB about 180 ms), while the whole answer took no longer with smaller parts.
constexpr size_t kAnswerPartBytes = size_t{256} << 10;
// A held answer not taken within this time is dropped when the next one is
// held; so are the oldest beyond kMaxHeldAnswers.
constexpr gint64 kHeldAnswerLifeUs = 60 * G_USEC_PER_SEC;
constexpr size_t kMaxHeldAnswers = 8;

// 128 random bits as hex: the page learns the token only from the call's
// reply, so no other caller can ask for the answer's parts.
std::string answer_token() {
  guint8 bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (guint8 b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

// Where each part of text ends: about kAnswerPartBytes apart, never inside a
// UTF-8 sequence, so that every part is valid text on its own.
std::vector<size_t> part_ends(const std::string& text) {
  std::vector<size_t> ends;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(start + kAnswerPartBytes, text.size());
    while (end < text.size() && end > start + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    ends.push_back(end);
    start = end;
  }
  return ends;
}

gboolean GtkShell::finish_call(gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  const CommandOutcome& outcome = *call->outcome;
  if (outcome.ok() && outcome->text.size() > kAnswerPartBytes) {
    // A big answer: the reply says how to fetch it, {"token", "parts"}; the
    // page asks for each part with {part: token, index} (answer_part) and
    // joins them before parsing.
    auto& held = call->shell->held_;
    gint64 now = g_get_monotonic_time();
    for (auto it = held.begin(); it != held.end();) {
      it = now - it->second.since > kHeldAnswerLifeUs ? held.erase(it) : std::next(it);
    }
    while (held.size() >= kMaxHeldAnswers) {
      auto oldest = std::min_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
        return a.second.since < b.second.since;
      });
      held.erase(oldest);
    }
    std::string token = answer_token();
    HeldAnswer answer{std::move(call->outcome->value().text), {}, {}, 0, now};
    answer.ends = part_ends(answer.text);
    answer.taken.assign(answer.ends.size(), false);
    answer.left = answer.ends.size();
    std::string descriptor =
        "{\"token\":\"" + token + "\",\"parts\":" + std::to_string(answer.ends.size()) + "}";
    held.emplace(token, std::move(answer));
    JSCValue* value = jsc_value_new_from_json(call->context, descriptor.c_str());
    webkit_script_message_reply_return_value(call->reply, value);
    g_object_unref(value);
  } else if (outcome.ok()) {
    JSCValue* text = jsc_value_new_string(call->context, outcome->text.c_str());
    webkit_script_message_reply_return_value(call->reply, text);
    g_object_unref(text);
  } else {
    // The reply takes a C string: a NUL in the text (a name or a daemon's
    // error holding one) is shown as U+FFFD rather than ending the text.
    std::string error = outcome.error();
    for (size_t at = error.find('\0'); at != std::string::npos; at = error.find('\0', at)) {
      error.replace(at, 1, "\uFFFD");
    }
    webkit_script_message_reply_return_error_message(call->reply, error.c_str());
  }
  webkit_script_message_reply_unref(call->reply);
  g_object_unref(call->context);
  delete call;
  return G_SOURCE_REMOVE;
}

// One part of a held answer, on the main thread at once: a copy of about
// kAnswerPartBytes. The answer is dropped once its last part is taken.
void GtkShell::answer_part(JSCValue* message, WebKitScriptMessageReply* reply) {
  std::string token = string_property(message, "part");
  JSCValue* index_value = jsc_value_object_get_property(message, "index");
  double index = jsc_value_is_number(index_value) ? jsc_value_to_double(index_value) : -1;
  g_object_unref(index_value);
  auto held = held_.find(token);
  if (held == held_.end() || !(index >= 0) ||
      index >= static_cast<double>(held->second.ends.size()) ||
      index != static_cast<double>(static_cast<size_t>(index))) {
    webkit_script_message_reply_return_error_message(reply, "answer part unavailable");
    return;
  }
  HeldAnswer& answer = held->second;
  size_t i = static_cast<size_t>(index);
  size_t start = i == 0 ? 0 : answer.ends[i - 1];
  GBytes* bytes = g_bytes_new(answer.text.data() + start, answer.ends[i] - start);
  JSCValue* text = jsc_value_new_string_from_bytes(jsc_value_get_context(message), bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
  if (!answer.taken[i]) {
    answer.taken[i] = true;
    if (--answer.left == 0) held_.erase(held);
  }
}

void GtkShell::start_drag() {
  GtkWidget* window = panel_ ? panel_->widget() : nullptr;
  if (!window) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
}

gboolean GtkShell::on_window_action(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::string action = string_property(message, "action");
  GtkWidget* window = self->panel_ ? self->panel_->widget() : nullptr;
  bool allowed = self->from_own_page() && window &&
                 ((action == "start_dragging" && self->permissions_.start_dragging) ||
                  (action == "toggle_maximize" && self->permissions_.toggle_maximize));
  if (!allowed) {
    std::string error = "window." + action + " not allowed by the panel permission set";
    webkit_script_message_reply_return_error_message(reply, error.c_str());
    return TRUE;
  }
  if (action == "start_dragging") {
    self->start_drag();
  } else if (gtk_window_is_maximized(GTK_WINDOW(window))) {
    gtk_window_unmaximize(GTK_WINDOW(window));
  } else {
    gtk_window_maximize(GTK_WINDOW(window));
  }
  JSCValue* undefined = jsc_value_new_undefined(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, undefined);
  g_object_unref(undefined);
  return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the engine's default
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The panel's own content may load in place; a web link the user follows
  // opens in the default browser; everything else is refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (is_web_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_show_uri_on_window(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, uri,
                           GDK_CURRENT_TIME, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->app_.name.c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                     return static_cast<GtkShell*>(d)->view_;
                   }),
                   self);
}

Result<Done> GtkShell::start(const AppIdentity& app, const WindowConfig& config,
                             const WindowPermissions& permissions, Content content) {
  app_ = app;
  content_ = std::move(content);
  commands_ = g_thread_pool_new(run_call, this, 1, TRUE, nullptr);
  permissions_ = permissions;
  label_ = config.label;
  g_set_prgname(app.id.c_str());
  g_set_application_name(app.name.c_str());

  // An ephemeral context: the panel keeps nothing of its own on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, this, nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ramparo",
                                                                              nullptr) ||
      !webkit_user_content_manager_register_script_message_handler_with_reply(
          manager, "ramparo_window", nullptr)) {
    return fail("cannot register the Command bridge");
  }
  g_signal_connect(manager, "script-message-with-reply-received::ramparo", G_CALLBACK(on_command),
                   this);
  g_signal_connect(manager, "script-message-with-reply-received::ramparo_window",
                   G_CALLBACK(on_window_action), this);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
                   "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(manager);
  g_object_unref(context);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  if (options_.automation) {
    // Test builds show the page's console on standard output.
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                       static_cast<GtkShell*>(d)->request_exit(0);
                     }),
                     this);
  }
  GdkRGBA clear = {0, 0, 0, 0};
  if (config.transparent) webkit_web_view_set_background_color(view_, &clear);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return fail("cannot create the panel window");
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_widget_set_size_request(window, config.width, config.height);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  if (!app.icon_rgba.empty()) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(const_cast<guchar*>(app.icon_rgba.data()),
                                               GDK_COLORSPACE_RGB, TRUE, 8, app.icon_size,
                                               app.icon_size, app.icon_size * 4, nullptr, nullptr);
    icon_ = gdk_pixbuf_copy(icon);
    gtk_window_set_icon(GTK_WINDOW(window), icon_);
    g_object_unref(icon);
  }
  if (config.transparent) {
    // The RGBA visual must be set before the window is realized.
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  panel_ = std::make_unique<GtkPanelWindow>(window);
  // A window hidden since start gets its first frame only when shown, and
  // the engine then sets up its renderer for it (0.7 s to 2 s): the view
  // waits in an offscreen window instead, rendered and current, and moves
  // into the panel window on the first show.
  if (config.visible) {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  } else {
    panel_->stage(GTK_WIDGET(view_), config.width, config.height);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<GtkShell*>(d);
                     if (self->panel_) self->panel_->forget();
                     self->view_ = nullptr;
                   }),
                   this);

  // Hidden at start with a live page: realize, show the view, load.
  gtk_widget_realize(window);
  gtk_widget_show(GTK_WIDGET(view_));
  if (config.visible) gtk_widget_show(window);
  std::string start = std::string(kOrigin) + content_.start_path;
  webkit_web_view_load_uri(view_, start.c_str());
  return Done{};
}

Result<Done> GtkShell::add_tray_item(TrayItem item) {
  auto tray = create_gtk_tray(std::move(item), app_.id);
  if (!tray) return fail(tray.error());
  tray_ = std::move(*tray);
  return Done{};
}

}  // namespace

Result<std::unique_ptr<Shell>> create_shell(const Options& options) {
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "cannot open the display";
    if (error) g_error_free(error);
    return fail(text);
  }
  main_thread = g_thread_self();
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>(options));
}

}  // namespace ramparo::shell

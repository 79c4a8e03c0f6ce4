// The window shell on GTK 3 + WebKitGTK: GTK's start, the main loop and the
// main thread's calls, and the shell put together from its parts (see
// gtk_internal.hpp).
#include <condition_variable>
#include <mutex>

#include "gtk_internal.hpp"
#include "gtk_tray.hpp"

namespace ramparo::shell {
namespace {

GThread* main_thread = nullptr;

// Set when the shell goes away: a worker waiting for the main loop stops
// waiting (the loop may have ended).
std::mutex main_calls_lock;
std::condition_variable main_calls_done;
bool main_calls_closed = false;

void close_main_calls() {
  std::lock_guard lock(main_calls_lock);
  main_calls_closed = true;
  main_calls_done.notify_all();
}

class GtkShell final : public Shell, private PageEvents {
 public:
  explicit GtkShell(const Options& options) : options_(options) {}
  ~GtkShell() override {
    close_main_calls();
    bridge_.stop();
  }

  void set_command_handler(CommandHandler handler, std::vector<std::string> at_once,
                           std::vector<std::string> apart) override {
    bridge_.set_handler(std::move(handler), std::move(at_once), std::move(apart));
  }

  Result<Done> start(const AppIdentity& app, const WindowConfig& config,
                     const WindowPermissions& permissions, Content content,
                     std::vector<FilePrompt> prompts) override;

  Window* window(std::string_view label) override {
    if (!panel_ || !panel_->widget() || label != label_) return nullptr;
    return panel_.get();
  }

  Result<Done> add_tray_item(TrayItem item) override {
    auto tray = create_gtk_tray(std::move(item), app_.id);
    if (!tray) return fail(tray.error());
    tray_ = std::move(*tray);
    return Done{};
  }

  void set_tray_state(TrayState state) override {
    on_main([this, &state] {
      if (tray_) tray_->set_state(std::move(state));
      return true;
    });
  }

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
  WebKitWebView* view() const { return panel_ ? panel_->view() : nullptr; }
  bool from_own_page() const {
    WebKitWebView* page = view();
    return page && is_own_page(webkit_web_view_get_uri(page));
  }

  void on_command(JSCValue* message, WebKitScriptMessageReply* reply) override {
    bridge_.receive(message, reply, from_own_page());
  }
  // The page loads only once its view is in the panel window, so the panel
  // is there when the page speaks.
  void on_window_action(JSCValue* message, WebKitScriptMessageReply* reply) override {
    panel_->answer_action(message, reply, from_own_page());
  }
  void on_drawn_area(JSCValue* message, WebKitScriptMessageReply* reply) override {
    panel_->set_drawn_area(message, reply, from_own_page());
  }
  void on_pulse(JSCValue* message, WebKitScriptMessageReply* reply) override {
    panel_->set_pulse(message, reply, from_own_page());
  }
  bool on_script_dialog(WebKitScriptDialog* dialog) override {
    return from_own_page() && ask_prompt(*panel_, dialog, prompts_, app_.name);
  }
  WebKitWebView* automated_view() override { return view(); }
  void on_close() override { request_exit(0); }
  // The page's tokens for its big answers went with it.
  void on_page_gone() override { bridge_.drop_held(); }

  Options options_;
  CommandBridge bridge_;
  Content content_;
  std::vector<FilePrompt> prompts_;
  AppIdentity app_;
  std::string label_;
  std::unique_ptr<GtkPanelWindow> panel_;
  std::unique_ptr<GtkTray> tray_;
  bool running_ = false;
  int exit_code_ = 0;
};

Result<Done> GtkShell::start(const AppIdentity& app, const WindowConfig& config,
                             const WindowPermissions& permissions, Content content,
                             std::vector<FilePrompt> prompts) {
  app_ = app;
  content_ = std::move(content);
  prompts_ = std::move(prompts);
  bridge_.start();
  label_ = config.label;
  g_set_prgname(app.id.c_str());
  g_set_application_name(app.name.c_str());

  auto view = create_web_view({.app = &app_,
                               .content = &content_,
                               .events = this,
                               .automation = options_.automation,
                               .transparent = config.transparent});
  if (!view) return fail(view.error());
  panel_ = GtkPanelWindow::create(config, app_, permissions);
  if (!panel_) return fail("cannot create the panel window");
  panel_->take_view(GTK_WIDGET(*view), config);

  // Hidden at start with a live page: realize, show the view, load.
  gtk_widget_realize(panel_->widget());
  gtk_widget_show(GTK_WIDGET(*view));
  if (config.visible) gtk_widget_show(panel_->widget());
  std::string start = std::string(kOrigin) + content_.start_path;
  webkit_web_view_load_uri(*view, start.c_str());
  return Done{};
}

// Without a GPU the engine's GL is a software renderer (llvmpipe), and
// painting the page through it buys nothing: its web process then paints
// with the processor and uses GL only to composite. Measured at start under
// Xvfb: about 20 MB less memory in the web process (the painter's shaders
// it no longer compiles), the same picture, no more CPU. A machine without
// a GPU has no DRM render node. Set before any thread starts, and inherited
// by the web process; a value the user set is kept.
bool has_render_node() {
  GDir* dri = g_dir_open("/dev/dri", 0, nullptr);
  if (!dri) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dri)) {
    if (g_str_has_prefix(name, "renderD")) found = true;
  }
  g_dir_close(dri);
  return found;
}

void paint_on_processor_without_gpu() {
  if (!has_render_node()) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

}  // namespace

bool on_main_thread() { return g_thread_self() == main_thread; }

void run_on_main(const std::function<void()>& job) {
  if (on_main_thread()) {
    job();
    return;
  }
  struct Call {
    const std::function<void()>& job;
    bool done = false;
  } call{job};
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->job();
        std::lock_guard lock(main_calls_lock);
        c->done = true;
        main_calls_done.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(main_calls_lock);
  main_calls_done.wait(lock, [&] { return call.done || main_calls_closed; });
  // Once closed, the call may still be queued and must outlive this frame;
  // the process is ending, so the worker never returns from here.
  if (!call.done) main_calls_done.wait(lock, [] { return false; });
}

Result<std::unique_ptr<Shell>> create_shell(const Options& options) {
  choose_display_backend();
  paint_on_processor_without_gpu();
  GErrorHolder error;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, error.out())) {
    return fail(error.message("cannot open the display"));
  }
  main_thread = g_thread_self();
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>(options));
}

}  // namespace ramparo::shell

// Ramparo: the menu-bar control panel of the Blocker daemon.
// Start-up, the panel window's configuration and the menu-bar item.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "content.hpp"
#include "context.hpp"
#include "shell.hpp"

namespace ramparo {
namespace {

constexpr const char* kProductName = "Ramparo";
constexpr const char* kVersion = RAMPARO_VERSION;  // the project version, set by CMake
constexpr const char* kAppId = "com.velucor.ramparo";
constexpr const char* kPanelLabel = "main";
constexpr const char* kTrayTitle = "\xF0\x9F\x9B\xA1";  // U+1F6E1 SHIELD, no variation selector

// The default window icon, 32 x 32 RGBA, made from the packaging icons.
constexpr unsigned char kWindowIcon[] = {
#include "../icons/icon32.rgba.inc"
};
static_assert(sizeof kWindowIcon == 32 * 32 * 4);

// The menu-bar item's icon, 64 x 64 RGBA, the same shield.
constexpr unsigned char kTrayIcon[] = {
#include "../icons/icon64.rgba.inc"
};
static_assert(sizeof kTrayIcon == 64 * 64 * 4);

shell::WindowConfig panel_window() {
  shell::WindowConfig w;
  w.label = kPanelLabel;
  w.title = kProductName;
  w.width = 320;
  w.height = 520;
  w.visible = false;  // the page loads and runs while hidden
  w.decorations = false;
  w.transparent = true;
  w.shadow = true;
  w.always_on_top = true;
  w.resizable = false;
  w.hide_on_escape = true;  // as a tray item's panel does
  return w;
}

// The page asks for the file to import with window.prompt; the window asks
// it in a dialog titled for the task, with a file chooser.
std::vector<shell::FilePrompt> file_prompts() {
  return {{.message = "Path to import file:",
           .title = "Import a blocklist",
           .accept = "_Import",
           .chooser_title = "Choose a blocklist to import"}};
}

// What the menu-bar item says of the daemon, from the page's status reads
// (the page reads it at start and every 30 s, hidden or shown): the panel's
// own status line, and the shield dimmed unless protection is on.
shell::TrayState tray_state(const CommandOutcome& status) {
  if (!status) return {.status = "Daemon offline", .dimmed = true};
  auto record = nlohmann::json::parse(status->text, nullptr, false);
  bool active = record.is_object() && record.value("active", nlohmann::json()) == true;
  return {.status = active ? "Active & Guarded" : "Shields Offline", .dimmed = !active};
}

// Of the window actions the page may ask for, only these two.
constexpr shell::WindowPermissions kPanelPermissions{.start_dragging = true,
                                                     .toggle_maximize = true};

// Shows the panel (near `at`, the menu-bar item's click, where the program
// places it), or hides it when it is visible. Failures are ignored.
void toggle_panel(shell::Shell& app, std::optional<shell::ScreenArea> at = std::nullopt) {
  shell::Window* window = app.window(kPanelLabel);
  if (!window) return;
  if (window->is_visible().value_or(false)) {
    window->hide();
  } else {
    window->place_near(at);
    window->show();
    window->focus();
  }
}

void quit(shell::Shell& app) {
  if (!app.request_exit(0)) {
    app.cleanup();
    std::_Exit(0);
  }
}

// A closed standard stream is reopened on /dev/null, so that no file the
// host opens later takes its number.
void reopen_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

[[noreturn]] void fatal(const std::string& why) {
  std::fprintf(stderr, "error while running the Ramparo application: %s\n", why.c_str());
  std::exit(EXIT_FAILURE);
}

}  // namespace
}  // namespace ramparo

int main() {
  using namespace ramparo;
  std::signal(SIGPIPE, SIG_IGN);
  reopen_closed_standard_streams();

  shell::Options options;
#ifdef RAMPARO_AUTOMATION
  options.automation = true;
#endif
  auto created = shell::create_shell(options);
  if (!created) fatal(created.error());
  shell::Shell& app = **created;

  // The command table is in place before the page can make its first call.
  // get_screen_size only asks the window: answered at once on the main thread.
  // The connection listing and the leak scan run lsof and host, which can
  // take up to a minute with a resolver that does not answer; they change
  // nothing, so they run apart and hold no other command up.
  app.set_command_handler(
      [&app](const CommandRequest& request) {
        Context ctx = Context::for_process();
        ctx.panel_screen_size = [&app]() -> std::optional<ScreenSize> {
          shell::Window* window = app.window(kPanelLabel);
          return window ? window->monitor_size() : std::nullopt;
        };
        CommandOutcome outcome = answer_call(ctx, request);
        if (request.name == "read_status") app.set_tray_state(tray_state(outcome));
        return outcome;
      },
      {"get_screen_size"}, {"get_active_connections", "check_leaks"});

  shell::AppIdentity identity{kProductName, kVersion, kAppId, kWindowIcon, 32};
  if (auto started =
          app.start(identity, panel_window(), kPanelPermissions, {serve_content}, file_prompts());
      !started) {
    fatal(started.error());
  }

  shell::TrayItem tray;
  tray.title = kTrayTitle;
  tray.tooltip = kProductName;
  tray.icon_rgba = kTrayIcon;
  tray.icon_size = 64;
  tray.entries = {{"open", "Open"}, {"quit", "Quit"}};
  tray.on_click = [&app](std::optional<shell::ScreenArea> at) { toggle_panel(app, at); };
  tray.on_menu = [&app](std::string_view id) {
    if (id == "open") {
      toggle_panel(app);
    } else if (id == "quit") {
      quit(app);
    }
  };
  if (auto added = app.add_tray_item(std::move(tray)); !added) fatal(added.error());

  return app.run();
}

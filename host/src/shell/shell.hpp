// What the host needs of a desktop window shell: one window with a web view
// showing content served from memory, the Command bridge, a menu-bar item and
// the event loop. One implementation per platform (gtk_*.cpp today); nothing
// outside this folder includes a toolkit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "content.hpp"
#include "context.hpp"
#include "result.hpp"

namespace ramparo::shell {

struct AppIdentity {
  std::string name;
  std::string version;
  std::string id;
  // Default window icon: square RGBA pixels, row by row.
  std::span<const uint8_t> icon_rgba;
  int icon_size = 0;
};

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;  // logical points
  int height = 0;
  bool visible = false;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool resizable = true;
};

// The page's window actions that the panel may use; all others are refused.
struct WindowPermissions {
  bool start_dragging = false;
  bool toggle_maximize = false;
};

struct Content {
  std::function<ContentResponse(std::string_view path)> serve;
  std::string start_path = "/index.html";
};

// Answers one call of the Command bridge.
using CommandHandler = std::function<CommandOutcome(const CommandRequest&)>;

// A point of the screen, in logical points of the desktop's layout.
struct ScreenPoint {
  int x = 0;
  int y = 0;
};

struct MenuEntry {
  std::string id;
  std::string label;
};

struct TrayItem {
  // Shown next to the icon by hosts that draw labels, and as the item's title.
  std::string title;
  // The item's icon: square RGBA pixels, row by row; hosts scale it down.
  std::span<const uint8_t> icon_rgba;
  int icon_size = 0;
  std::vector<MenuEntry> entries;
  // A primary or middle click on the item; `at` is where it was, on the
  // screen, when the host says.
  std::function<void(std::optional<ScreenPoint> at)> on_click;
  std::function<void(std::string_view id)> on_menu;
};

class Window {
 public:
  virtual ~Window() = default;
  // Nothing when the question can't be answered.
  virtual std::optional<bool> is_visible() = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool focus() = 0;
  // Where the window should show next, on desktops where the program places
  // it itself (a layer-shell surface goes to the right corner nearer `at`);
  // elsewhere the window manager places it and this does nothing.
  virtual void place_near(ScreenPoint at) = 0;
  // Size in device pixels of the monitor the window is on.
  virtual std::optional<ScreenSize> monitor_size() = 0;
};

struct Options {
  // Lets WebDriver drive the web view (test builds only).
  bool automation = false;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Registers the handler of the page's command calls; must come before start.
  // Calls run on a worker thread, one at a time in call order, so that a long
  // one (a large blocklist) leaves the window and the menu-bar item
  // responsive. The commands named in `at_once`, quick ones that only ask the
  // window, are answered on the main thread as they arrive. Those named in
  // `apart`, long runs of system tools that change nothing, run on workers
  // of their own beside the others, so that no other call waits for them.
  virtual void set_command_handler(CommandHandler handler, std::vector<std::string> at_once = {},
                                   std::vector<std::string> apart = {}) = 0;
  // Creates the window (hidden unless configured visible) and loads the page.
  virtual Result<Done> start(const AppIdentity& app, const WindowConfig& window,
                             const WindowPermissions& permissions, Content content) = 0;
  virtual Window* window(std::string_view label) = 0;
  virtual Result<Done> add_tray_item(TrayItem item) = 0;
  // Runs the event loop until exit is requested; returns the exit code.
  virtual int run() = 0;
  // Asks the running loop to end with `code`; false when that can't be delivered.
  virtual bool request_exit(int code) = 0;
  // Releases the toolkit before an immediate exit.
  virtual void cleanup() = 0;
};

// The platform's shell, or an error text when it can't start (no display).
Result<std::unique_ptr<Shell>> create_shell(const Options& options);

}  // namespace ramparo::shell

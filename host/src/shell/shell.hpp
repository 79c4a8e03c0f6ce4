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
  // Escape, when the page does not take it, hides the window.
  bool hide_on_escape = false;
};

// A text prompt of the page (window.prompt) that asks for a file: the window
// answers it with a dialog of its own, titled for its task, with a file
// chooser beside the path field. Other prompts get a plain dialog.
struct FilePrompt {
  std::string message;  // the page's prompt text, exactly
  std::string title;    // the dialog's title
  std::string accept;   // the label of the button that answers
  std::string chooser_title;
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

// Where the menu-bar item is on the screen, in logical points of the
// desktop's layout: the point of a click (no size), or the icon's box.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct MenuEntry {
  std::string id;
  std::string label;
};

struct TrayItem {
  // Shown next to the icon by hosts that draw labels, and as the item's title.
  std::string title;
  // The heading of the tooltip shown when the pointer rests on the item
  // (the product's name); TrayState's status goes under it.
  std::string tooltip;
  // The item's icon: square RGBA pixels, row by row; hosts scale it down.
  std::span<const uint8_t> icon_rgba;
  int icon_size = 0;
  std::vector<MenuEntry> entries;
  // A primary or middle click on the item; `at` is where it was, on the
  // screen, when the host says.
  std::function<void(std::optional<ScreenArea> at)> on_click;
  std::function<void(std::string_view id)> on_menu;
};

// What the item shows of the program's state while it runs: the status in
// its tooltip, and its icon dimmed (protection off).
struct TrayState {
  std::string status;
  bool dimmed = false;
};

class Window {
 public:
  virtual ~Window() = default;
  // Nothing when the question can't be answered.
  virtual std::optional<bool> is_visible() = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool focus() = 0;
  // Where the window should show next: beside the menu-bar item at `at`
  // (with nothing, where it was last, else beside the pointer), on desktops
  // where the program places it: an X11 window goes next to it, a
  // layer-shell surface to the screen's right corner nearer it. A window the
  // user has dragged stays where it was put. Where the compositor places
  // windows this does nothing.
  virtual void place_near(std::optional<ScreenArea> at) = 0;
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
  // The page's prompts in `prompts` are asked with a file chooser.
  virtual Result<Done> start(const AppIdentity& app, const WindowConfig& window,
                             const WindowPermissions& permissions, Content content,
                             std::vector<FilePrompt> prompts = {}) = 0;
  virtual Window* window(std::string_view label) = 0;
  virtual Result<Done> add_tray_item(TrayItem item) = 0;
  // Changes what the item shows; from any thread.
  virtual void set_tray_state(TrayState state) = 0;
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

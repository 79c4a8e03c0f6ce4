// The menu-bar item on Linux desktops: a StatusNotifierItem served over GDBus
// with its menu exported through libdbusmenu, and a GtkStatusIcon (XEmbed
// system tray) while no StatusNotifierWatcher is on the session bus.
#pragma once

#include <memory>
#include <string>

#include "result.hpp"
#include "shell.hpp"

namespace ramparo::shell {

class GtkTray {
 public:
  virtual ~GtkTray() = default;
  // On the main thread.
  virtual void set_state(TrayState state) = 0;
};

// Needs GTK initialised; `app_id` names the item to hosts.
Result<std::unique_ptr<GtkTray>> create_gtk_tray(TrayItem item, const std::string& app_id);

}  // namespace ramparo::shell

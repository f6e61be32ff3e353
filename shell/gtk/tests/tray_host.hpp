#pragma once
// A tray host on a session bus for the desktop program's tests: it takes the watcher's name, as a
// desktop panel would, records the tray item the program registers, reads the item's menu and
// clicks its entries, all over D-Bus, so the tests drive the real tray.
#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace movra_gui_test {

struct TrayMenuEntry {
  int id = 0;
  std::string label;
};

class TrayHost {
 public:
  // Connects to the bus at `address` and serves it from a thread of its own.
  explicit TrayHost(const std::string& address);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Whether the bus name is ours (false when another host had it first).
  bool serving() const { return serving_; }
  // The menu's top-level entries, read now; empty without a registered item or menu.
  std::vector<TrayMenuEntry> menu() const;
  // Sends a click to the entry with this label; false when there is none.
  bool click(const std::string& label) const;
  // What the host saw, for a failure's message.
  std::string describe() const;

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self);
  // Where the item's menu is served: the item's bus name and the menu's object path.
  struct MenuAddress {
    std::string name;
    std::string path;
  };
  std::optional<MenuAddress> menu_address() const;
  std::vector<TrayMenuEntry> entries(const MenuAddress& at) const;
  void note_error(GError* error) const;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  bool serving_ = false;
  mutable std::mutex mutex_;
  std::string item_name_;  // the registering program's unique bus name
  std::string item_path_;
  mutable std::string last_error_;
};

}  // namespace movra_gui_test

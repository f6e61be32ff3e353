/*
 * Plays the status-notifier watcher and host on a given bus, so that a program's tray item can be
 * found and its menu driven. A background thread runs the GLib loop on which bus callbacks store
 * the registering item's address. The caller's thread uses that address for blocking calls: first
 * the item's menu path, then the menu's layout, then a click event. The address and the last error
 * cross threads under one mutex, which is released before each blocking call.
 */
#include "tray_host.hpp"

namespace movra_gui_test {

namespace {

// A program under the sanitizers on a loaded machine may take seconds to answer its bus.
constexpr int kCallTimeoutMs = 30'000;

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherXml = R"(<node>
  <interface name='org.kde.StatusNotifierWatcher'>
    <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
    <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
    <property name='ProtocolVersion' type='i' access='read'/>
    <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
    <signal name='StatusNotifierHostRegistered'/>
  </interface>
</node>)";

}  // namespace

// If the connection fails, connection_ stays null and serving_ false, but the thread still starts,
// so the destructor can quit and join in either case.
TrayHost::TrayHost(const std::string& address) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // The connection dispatches to the context that is the thread default when it is made.
  g_main_context_push_thread_default(context_);
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection_) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name appear
    // already finds the watcher behind it. Calls arriving before the thread starts wait in
    // context_.
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kWatcher, 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      // With the do-not-queue flag, a name that is already taken gives 3 rather than a place in
      // the queue, so serving_ stays false. It is written before the thread starts and needs no
      // lock.
      serving_ = result == 1;  // primary owner
      g_variant_unref(reply);
    }
  }
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

// The loop is stopped and joined first, so on_call and on_property can no longer run on that
// thread with this object while the connection, loop and context are released.
TrayHost::~TrayHost() {
  g_main_loop_quit(loop_);
  thread_.join();
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void TrayHost::on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
  auto* self = static_cast<TrayHost*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names either its object path (then the sender is its bus name) or its bus name.
    std::string name = sender, path = "/StatusNotifierItem";
    // From sender ":1.7", the argument "/org/x/Tray" gives name ":1.7" and path "/org/x/Tray",
    // while "org.x.Tray" gives that name with the default path. The borrowed text is copied into
    // the strings before the call ends.
    if (service && service[0] == '/')
      path = service;
    else if (service)
      name = service;
    {
      // A later registration replaces the earlier one, so one item is remembered at a time.
      std::lock_guard lock(self->mutex_);
      self->item_name_ = name;
      self->item_path_ = path;
    }
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", kWatcher,
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (name + path).c_str()), nullptr);
  }
  // Both register methods get an empty reply here; a host registration changes nothing else.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayHost::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError**, gpointer data) {
  auto* self = static_cast<TrayHost*>(data);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The remaining declared property is the item list: empty, or one text joined as in the signal,
  // such as ":1.7/StatusNotifierItem".
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  std::lock_guard lock(self->mutex_);
  if (!self->item_name_.empty())
    g_variant_builder_add(&items, "s", (self->item_name_ + self->item_path_).c_str());
  return g_variant_builder_end(&items);
}

std::string TrayHost::describe() const {
  std::lock_guard lock(mutex_);
  if (item_name_.empty()) return "no tray item registered";
  // The error part stays blank until a call has failed, and a later success does not clear it.
  return "tray item " + item_name_ + item_path_ + "; last error: " + last_error_;
}

// Takes ownership of the error and frees it, so callers must not touch their pointer afterwards.
// It locks mutex_, which is not recursive, so it must be called without that lock held.
void TrayHost::note_error(GError* error) const {
  std::lock_guard lock(mutex_);
  last_error_ = error ? error->message : "none";
  g_clear_error(&error);
}

std::optional<TrayHost::MenuAddress> TrayHost::menu_address() const {
  MenuAddress at;
  std::string item_path;
  {
    // Copying under a short lock lets on_call store a registration while the bus call below waits,
    // and lets note_error take the same mutex.
    std::lock_guard lock(mutex_);
    at.name = item_name_;
    item_path = item_path_;
  }
  if (at.name.empty() || !connection_) return std::nullopt;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, at.name.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    note_error(error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The property must hold an object path; a plain string is refused without changing last_error_.
  // The path is copied before the variant that owns it is released.
  const bool is_path = g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH);
  if (is_path) at.path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!is_path) return std::nullopt;
  return at;
}

// Needs a live connection, which menu_address has already checked for its callers. A failed call
// gives an empty list and records the error.
std::vector<TrayMenuEntry> TrayHost::entries(const MenuAddress& at) const {
  std::vector<TrayMenuEntry> entries;
  const gchar* no_properties[] = {nullptr};
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, at.name.c_str(), at.path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, 1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    note_error(error);
    return entries;
  }
  // The reply is (revision, layout) and the layout is (id, properties, children), hence indexes 1
  // and 2. Each child is a variant wrapping another such triple.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuEntry entry;
    g_variant_get_child(child, 0, "i", &entry.id);
    GVariant* properties = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // An entry without a text label, such as a separator, is kept with an empty label.
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

std::vector<TrayMenuEntry> TrayHost::menu() const {
  const auto at = menu_address();
  return at ? entries(*at) : std::vector<TrayMenuEntry>{};
}

// Reads the menu again so that the id is current, and clicks the first entry whose label matches
// exactly. True means the program answered the event call, not that the action's effects are
// complete.
bool TrayHost::click(const std::string& label) const {
  const auto at = menu_address();
  if (!at) return false;
  for (const TrayMenuEntry& entry : entries(*at)) {
    if (entry.label != label) continue;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, at->name.c_str(), at->path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      note_error(error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }
  return false;
}

}  // namespace movra_gui_test

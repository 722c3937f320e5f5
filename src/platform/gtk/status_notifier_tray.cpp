/*
 * Publishes a notification-area icon and its menu as D-Bus objects on the session bus, or on a bus
 * at a given address. create_tray builds the icon and starts connect. connect looks up the address
 * on a worker thread, and address_found and connected then open the connection asynchronously on
 * the icon's thread. publish then registers the menu object and the item object, owns a per-icon
 * bus name and watches for the StatusNotifierWatcher, which watcher_appeared tells about the item.
 * A Pending carries a reference to the icon's cancellable through each step, so a callback that
 * outlives the icon drops its result. The property and method handlers read options_ each time a
 * host asks.
 */
#include "platform/gtk/status_notifier_tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

namespace quenlark::platform::gtk {

namespace {

// Object paths the two interfaces are registered at; the item's Menu property answers with
// menu_path, which points hosts at the menu object.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

constexpr const char* item_xml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewToolTip"/>
 </interface>
</node>)XML";

constexpr const char* menu_xml = R"XML(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <method name="GetLayout">
   <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
   <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/><arg type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
  </method>
  <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
  <method name="AboutToShowGroup">
   <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
  </method>
  <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
 </interface>
</node>)XML";

// Menu entries are numbered from 1 in the order given; 0 is the menu itself.
class StatusNotifierIcon final : public TrayIcon {
 public:
  // The service name joins the process id with a counter shared by every icon in the process. For
  // example, the second icon in process 4242 gets "org.kde.StatusNotifierItem-4242-2", so two
  // icons never ask for the same name.
  explicit StatusNotifierIcon(TrayOptions options)
      : options_(std::move(options)), cancellable_(g_cancellable_new()) {
    static std::atomic<int> counter{0};
    service_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  }

  // Cancelling first makes every outstanding Pending report icon_gone, so late callbacks neither
  // touch this object nor hand it a connection. Every id below is set only after bus_ is, so
  // without a bus there is nothing to undo.
  ~StatusNotifierIcon() override {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (!bus_) return;
    if (watch_) g_bus_unwatch_name(watch_);
    if (owner_) g_bus_unown_name(owner_);
    if (item_object_) g_dbus_connection_unregister_object(bus_, item_object_);
    if (menu_object_) g_dbus_connection_unregister_object(bus_, menu_object_);
    g_object_unref(bus_);
  }

  // The icon is published once the bus has answered. The bus is found on a worker thread and
  // reached asynchronously, so a desktop that starts a bus on demand, or a bus that has stopped
  // answering, never holds up the thread that shows the windows. Without a bus there is no icon.
  void connect(const std::string& configured_address) {
    // The Pending is handed over raw and owned again by address_found. The task data is a copy of
    // the configured address, freed with the task.
    GTask* task = g_task_new(nullptr, cancellable_, address_found, new Pending(*this));
    g_task_set_task_data(task, g_strdup(configured_address.c_str()), g_free);
    g_task_run_in_thread(task, find_address);
    g_object_unref(task);
  }

  // The text is kept even before the icon is published, so a host's first read of Title or ToolTip
  // gets it. Once published, NewToolTip tells hosts to read it again.
  Status set_tooltip(std::string_view tooltip) override {
    options_.tooltip = std::string(tooltip);
    if (item_object_)
      g_dbus_connection_emit_signal(bus_, nullptr, item_path, "org.kde.StatusNotifierItem",
                                    "NewToolTip", nullptr, nullptr);
    return ok();
  }

 private:
  // What a callback of the connection needs to tell whether its icon still exists: the icon
  // cancels on its way out, and callbacks run on the icon's own thread.
  struct Pending {
    // The Pending holds its own reference to the cancellable, so it can still be asked after the
    // icon is destroyed; icon is touched only while that cancellable is not cancelled.
    explicit Pending(StatusNotifierIcon& icon)
        : icon(icon), cancellable(G_CANCELLABLE(g_object_ref(icon.cancellable_))) {}
    ~Pending() { g_object_unref(cancellable); }
    bool icon_gone() const { return g_cancellable_is_cancelled(cancellable); }
    StatusNotifierIcon& icon;
    GCancellable* cancellable;
  };

  // Runs on the worker thread. A non-empty configured address is returned as it is. Otherwise the
  // session bus address is resolved synchronously here, which may block, and a failure is returned
  // as the task's error.
  static void find_address(GTask* task, gpointer, gpointer data, GCancellable* cancellable) {
    const auto* configured = static_cast<const gchar*>(data);
    if (*configured) return g_task_return_pointer(task, g_strdup(configured), g_free);
    GError* error = nullptr;
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (!found) return g_task_return_error(task, error);
    g_task_return_pointer(task, found, g_free);
  }

  // A failed lookup ends here: the Pending is freed and no icon is ever published.
  static void address_found(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    gchar* address = static_cast<gchar*>(g_task_propagate_pointer(G_TASK(result), nullptr));
    if (!address) return;
    if (!pending->icon_gone()) {
      GCancellable* cancellable = pending->cancellable;
      // Authenticating as a client and registering as a message bus connection gives the
      // connection a unique name, which owning a service name needs. The Pending passes on to
      // connected.
      g_dbus_connection_new_for_address(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable, connected, pending.release());
    }
    g_free(address);
  }

  static void connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, nullptr);
    if (!bus) return;
    // The icon went away while the connection was being opened, so its reference to the connection
    // is dropped unused.
    if (pending->icon_gone()) {
      g_object_unref(bus);
      return;
    }
    // bus_ must be set before publish, because register_object and the name calls read it.
    pending->icon.bus_ = bus;
    pending->icon.publish();
  }

  // Registering two fixed objects on a fresh connection fails only on a broken build; the icon
  // then stays away, as it does without a bus.
  void publish() {
    // The tables are static because each registration keeps a pointer to them. The user data is
    // this, so the destructor's unregistering has to come before the object goes.
    static const GDBusInterfaceVTable item_table{item_method, item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_table{menu_method, menu_property, nullptr, {}};
    // The menu goes first because the item's Menu property names it. If the menu fails to
    // register, the item is not registered either and item_object_ stays 0.
    menu_object_ = register_object(menu_path, menu_xml, &menu_table);
    if (menu_object_) item_object_ = register_object(item_path, item_xml, &item_table);
    if (!item_object_) return;
    // No name callbacks are given, so losing the name to another owner goes unnoticed here.
    owner_ = g_bus_own_name_on_connection(bus_, service_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          nullptr, nullptr, nullptr, nullptr);
    // watcher_appeared runs whenever the watcher name gains an owner, including one already
    // present when watching starts, so the item registers again with a restarted tray.
    watch_ = g_bus_watch_name_on_connection(bus_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            watcher_appeared, nullptr, this, nullptr);
  }

  // Returns 0 when the XML fails to parse or registration fails. Only the node's first interface
  // is registered.
  guint register_object(const char* path, const char* xml, const GDBusInterfaceVTable* table) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    if (!node) return 0;
    const guint id = g_dbus_connection_register_object(bus_, path, node->interfaces[0], table,
                                                       this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    return id;
  }

  // The call is fire-and-forget: it has no callback, so the watcher's reply or error is not seen.
  static void watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", watcher_name,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", self->service_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  // Returns an empty array unless there is an icon whose buffer holds exactly four bytes per
  // pixel. For example, a 2×2 icon must have 16 bytes. Each RGBA pixel is reordered to ARGB, so
  // bytes 10, 20, 30, 255 become 255, 10, 20, 30.
  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (options_.icon && options_.icon->rgba.size() == 4ull * options_.icon->width * options_.icon->height) {
      // The protocol wants ARGB32 in network byte order.
      std::string argb(options_.icon->rgba.size(), '\0');
      for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
        argb[i] = static_cast<char>(options_.icon->rgba[i + 3]);
        argb[i + 1] = static_cast<char>(options_.icon->rgba[i]);
        argb[i + 2] = static_cast<char>(options_.icon->rgba[i + 1]);
        argb[i + 3] = static_cast<char>(options_.icon->rgba[i + 2]);
      }
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(options_.icon->width),
                            static_cast<gint32>(options_.icon->height), bytes);
    }
    return g_variant_builder_end(&list);
  }

  // Unknown property names get nullptr. Title and ToolTip are both built from options_.tooltip, so
  // they follow set_tooltip. The pixmap is rebuilt on every read.
  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    const std::string property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(self->options_.id.c_str());
    if (property == "Title") return g_variant_new_string(self->options_.tooltip.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconName") return g_variant_new_string("");
    if (property == "IconPixmap") return self->pixmaps();
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(menu_path);
    if (property == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", self->pixmaps(), self->options_.tooltip.c_str(), "");
    return nullptr;
  }

  // Every method is answered with an empty reply before anything else happens, so the caller never
  // waits on on_click. SecondaryActivate and Scroll end there.
  static void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    const std::string method = name;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!self->options_.on_click) return;
    // Activate is the primary (left) click; the middle click and the wheel mean nothing here.
    if (method == "Activate") self->options_.on_click(TrayClick::left);
    else if (method == "ContextMenu") self->options_.on_click(TrayClick::right);
  }

  // Every entry is labelled with its text and is always enabled and visible.
  GVariant* entry_properties(std::size_t index) const {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "label",
                          g_variant_new_string(options_.menu[index].text.c_str()));
    g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&properties);
  }

  // An entry's id is its index plus one, and it has no children.
  GVariant* menu_entry(std::size_t index) const {
    return g_variant_new("(i@a{sv}@av)", static_cast<gint32>(index + 1), entry_properties(index),
                         g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
  }

  // The whole flat menu is returned whatever parent and depth are asked for, always with layout
  // revision 1. Root id 0 carries children-display "submenu", and each child is wrapped in a
  // variant as the av slot needs.
  GVariant* menu_layout() const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    for (std::size_t i = 0; i < options_.menu.size(); ++i)
      g_variant_builder_add(&children, "v", menu_entry(i));
    GVariantBuilder root;
    g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(u(ia{sv}av))", 1u, 0, &root, &children);
  }

  // Only "clicked" on an entry id counts. With three entries, id 3 reports menu[2].id, while id 0
  // (the root) and id 4 are ignored.
  void menu_event(gint32 id, const char* event) const {
    if (std::string(event) != "clicked" || id < 1 || static_cast<std::size_t>(id) > options_.menu.size())
      return;
    if (options_.on_menu_item) options_.on_menu_item(options_.menu[static_cast<std::size_t>(id) - 1].id);
  }

  static void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GVariant* parameters, GDBusMethodInvocation* invocation,
                          gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    const std::string method = name;
    if (method == "GetLayout") {
      g_dbus_method_invocation_return_value(invocation, self->menu_layout());
    } else if (method == "GetGroupProperties") {
      GVariantBuilder entries;
      g_variant_builder_init(&entries, G_VARIANT_TYPE("a(ia{sv})"));
      // All entries are returned, whichever ids were asked for.
      for (std::size_t i = 0; i < self->options_.menu.size(); ++i)
        g_variant_builder_add(&entries, "(i@a{sv})", static_cast<gint32>(i + 1),
                              self->entry_properties(i));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &entries));
    } else if (method == "GetProperty") {
      // Every property of every entry reads as an empty string.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_string("")));
    } else if (method == "Event") {
      gint32 id;
      const char* event;
      // The &s format borrows event from parameters, which stays alive through menu_event. The
      // reply is sent before the callback runs.
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->menu_event(id, event);
    } else if (method == "EventGroup") {
      GVariantIter* events;
      g_variant_get(parameters, "(a(isvu))", &events);
      gint32 id;
      const char* event;
      // The ids and texts are copied out because g_variant_iter_loop's borrowed strings last only
      // one pass. The callbacks run after the reply, which reports no unknown ids.
      std::vector<std::pair<gint32, std::string>> clicked;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr))
        clicked.emplace_back(id, event);
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)",
          g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      for (const auto& [entry, kind] : clicked) self->menu_event(entry, kind.c_str());
    } else if (method == "AboutToShow") {
      // False says the layout needs no refreshing before the menu is shown.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)",
          g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
          g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", name);
    }
  }

  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer) {
    const std::string property = name;
    // Reports version 3 of the menu protocol.
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    return nullptr;
  }

  TrayOptions options_;
  GCancellable* cancellable_;
  GDBusConnection* bus_ = nullptr;
  std::string service_;
  // Each id is 0 until its registration succeeds, and the destructor undoes only the non-zero
  // ones.
  guint item_object_ = 0;
  guint menu_object_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
};

}  // namespace

StatusNotifierTray::StatusNotifierTray(std::string bus_address) : bus_address_(std::move(bus_address)) {}

// The icon is returned at once, even when no bus will ever answer; it simply stays unpublished.
Result<std::unique_ptr<TrayIcon>> StatusNotifierTray::create_tray(TrayOptions options) {
  auto icon = std::make_unique<StatusNotifierIcon>(std::move(options));
  icon->connect(bus_address_);
  return std::unique_ptr<TrayIcon>(std::move(icon));
}

}  // namespace quenlark::platform::gtk

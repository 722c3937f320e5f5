#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake/private_session_bus.h"
#include "platform/gtk/status_notifier_tray.h"
#include "platform_gtk/gtk_test_support.h"

namespace quenlark::platform::gtk {
namespace {

using test::spin_until;

constexpr const char* watcher_xml = R"XML(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
 </interface>
</node>)XML";

using Registrations = std::vector<std::pair<std::string, std::string>>;

// A StatusNotifierWatcher on the bus at `address` that only notes who registered.
GDBusConnection* start_watcher(const std::string& address, Registrations& registered) {
  // As a client of a message bus the connection says hello and gets a unique name, so calls from
  // the icon can be answered; on failure null is returned, which watch() asserts on.
  GDBusConnection* watcher = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!watcher) return nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
  // The table must outlive the registration, hence static; the interface has one method, so the
  // handler does not check which method was called.
  static const GDBusInterfaceVTable table{
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        const char* service;
        // "&s" borrows the string from `parameters`; it is copied into the vector before the call
        // returns.
        g_variant_get(parameters, "(&s)", &service);
        // `data` is the fixture's `registered_`, which stays alive until TearDown drops the
        // connection.
        static_cast<Registrations*>(data)->emplace_back(sender, service);
        // A null value sends an empty reply, as the method has no out arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr, nullptr, {}};
  g_dbus_connection_register_object(watcher, "/StatusNotifierWatcher", node->interfaces[0], &table,
                                    &registered, nullptr, nullptr);
  // The registration holds its own reference to the interface info, so the parsed node can go.
  g_dbus_node_info_unref(node);
  // The icon finds the watcher by this well-known name; the name is requested without waiting for
  // the bus to grant it.
  g_bus_own_name_on_connection(watcher, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               nullptr, nullptr, nullptr, nullptr);
  return watcher;
}

TrayOptions worker_icon_options() {
  // A one-pixel icon whose RGBA bytes 235, 229, 214, 255 come back over the bus in alpha-first
  // order as 0xff, 0xeb, 0xe5, 0xd6.
  return TrayOptions{"quenlark-worker", "Quenlark", IconImage{1, 1, {235, 229, 214, 255}},
                     {{"quenlark-worker-open", "Open Quenlark"}, {"quenlark-worker-quit", "Quit Quenlark"}},
                     nullptr, nullptr};
}

// A watcher on a bus, and the way a panel reads the icon that registered with it.
class WatchedBusTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The icon goes first, while the watcher connection it may be talking to still exists.
    icon_.reset();
    if (watcher_) g_object_unref(watcher_);
  }

  void watch(const std::string& address) {
    watcher_ = start_watcher(address, registered_);
    ASSERT_TRUE(watcher_);
  }

  // Calls the icon's process the way a panel would, turning the loop until it answers.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* parameters) {
    GVariant* reply = nullptr;
    bool done = false;
    struct Wait {
      GVariant** reply;
      bool* done;
    } wait{&reply, &done};
    // Addresses the unique name of the first registration; `at` throws if nothing has registered
    // yet.
    g_dbus_connection_call(watcher_, registered_.at(0).first.c_str(), path, interface, method,
                           parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(test::hang_limit.count()), nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer data) {
                             auto* wait = static_cast<Wait*>(data);
                             *wait->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                             *wait->done = true;
                           },
                           &wait);
    // The call ends by its own timeout at the latest, so `wait` outlives it.
    EXPECT_TRUE(spin_until([&] { return done; }, 2 * test::hang_limit));
    // Null when the call failed or timed out; otherwise the caller owns the reply.
    return reply;
  }

  std::string item_text(const char* property) {
    GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    // A text that no expected property equals, so a missing answer fails the comparison readably.
    if (!reply) return "<no answer>";
    GVariant* value;
    g_variant_get(reply, "(v)", &value);
    // Strings come back bare; any other type is printed in GVariant text form, as the ToolTip
    // check expects.
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(value, nullptr)
                           : g_variant_print(value, FALSE);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  GDBusConnection* watcher_ = nullptr;
  Registrations registered_;
  std::unique_ptr<TrayIcon> icon_;
};

// A private session bus of GLib's test support.
class TrayTest : public WatchedBusTest {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
    watch(address_);
  }

  void TearDown() override {
    WatchedBusTest::TearDown();
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  GTestDBus* bus_ = nullptr;
  std::string address_;
};

// A bus daemon of the test's own, which the test stops and lets go on.
class StoppedBusTrayTest : public WatchedBusTest {
 protected:
  void SetUp() override {
    // The address is taken before any stop, since the watcher and the tray both connect to it.
    ASSERT_FALSE(bus_.address().empty());
    watch(bus_.address());
  }

  fake::PrivateSessionBus bus_;
};

TEST_F(TrayTest, IconRegistersAndAnswersClicksAndMenu) {
  std::vector<std::string> items;
  std::vector<TrayClick> clicks;
  StatusNotifierTray tray(address_);
  TrayOptions options = worker_icon_options();
  options.on_menu_item = [&](const std::string& id) { items.push_back(id); };
  options.on_click = [&](TrayClick click) { clicks.push_back(click); };
  auto icon = tray.create_tray(std::move(options));
  ASSERT_TRUE(icon) << icon.error();
  icon_ = std::move(*icon);
  ASSERT_TRUE(spin_until([&] { return !registered_.empty(); }));

  EXPECT_EQ(item_text("Id"), "quenlark-worker");
  // The tooltip is icon name, pixmaps, title and description; the icon name is empty, and the
  // pixmap is the 1x1 icon in alpha-first bytes.
  EXPECT_EQ(item_text("ToolTip"), "('', [(1, 1, [0xff, 0xeb, 0xe5, 0xd6])], 'Quenlark', '')");
  ASSERT_TRUE(icon_->set_tooltip("Quenlark is busy"));
  EXPECT_EQ(item_text("Title"), "Quenlark is busy");

  // Activate counts as a left click and ContextMenu as a right click, in call order.
  g_variant_unref(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0)));
  g_variant_unref(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 0, 0)));
  EXPECT_EQ(clicks, (std::vector<TrayClick>{TrayClick::left, TrayClick::right}));

  // Parent 0 and depth -1 ask for the whole menu, and an empty property list asks for every
  // property.
  GVariant* layout = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(layout);
  const std::string printed = g_variant_print(layout, FALSE);
  EXPECT_NE(printed.find("'label': <'Open Quenlark'>"), std::string::npos) << printed;
  EXPECT_LT(printed.find("Open Quenlark"), printed.find("Quit Quenlark"));
  g_variant_unref(layout);

  // Only this click reaches the handler: it is the second menu item, the quit entry; hovering and
  // an unknown id 9 are ignored.
  g_variant_unref(call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u)));
  g_variant_unref(call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", 1, "hovered", g_variant_new_int32(0), 0u)));
  g_variant_unref(call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", 9, "clicked", g_variant_new_int32(0), 0u)));
  EXPECT_EQ(items, std::vector<std::string>{"quenlark-worker-quit"});
}

// The window thread waits for no bus: one that has stopped answering leaves the icon unpublished
// until it answers again, with what was set meanwhile, and an icon dropped meanwhile is never
// published.
TEST_F(StoppedBusTrayTest, CreatingTheIconWaitsForNoBusAndItAppearsOnceTheBusAnswers) {
  // Stopped before the tray exists, so every bus step the icon takes meets a silent bus.
  bus_.stop();
  StatusNotifierTray tray(bus_.address());
  // An icon that waited for the bus would wait until the bus answers again, which happens here
  // only once the test is taken to hang.
  const auto started = std::chrono::steady_clock::now();
  std::promise<void> created;
  // If creation blocks, the watchdog resumes the bus after the hang limit so the test ends and the
  // timing assert below fails, instead of hanging.
  std::thread watchdog([this, created = created.get_future()] {
    if (created.wait_for(test::hang_limit) == std::future_status::timeout) bus_.resume();
  });
  auto dropped = tray.create_tray(worker_icon_options());
  auto kept = tray.create_tray(worker_icon_options());
  created.set_value();
  watchdog.join();
  ASSERT_LT(std::chrono::steady_clock::now() - started, test::hang_limit) << "creating the icon waited for the bus";
  ASSERT_TRUE(dropped) << dropped.error();
  ASSERT_TRUE(kept) << kept.error();
  icon_ = std::move(*kept);
  // Set while unpublished; the check at the end shows it is carried into the published icon.
  EXPECT_TRUE(icon_->set_tooltip("Quenlark is busy"));
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  // Dropped before the bus answers, this icon must never register.
  dropped->reset();
  EXPECT_TRUE(registered_.empty());

  bus_.resume();
  ASSERT_TRUE(spin_until([&] { return !registered_.empty(); }));
  // The pause gives a late second registration, from the dropped icon, time to arrive before the
  // count is checked.
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_EQ(registered_.size(), 1u);
  EXPECT_EQ(item_text("Title"), "Quenlark is busy");
}

}  // namespace
}  // namespace quenlark::platform::gtk

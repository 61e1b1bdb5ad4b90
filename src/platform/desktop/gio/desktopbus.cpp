/*
 * Connects to a D-Bus address that the caller gives and provides the three koDesktopBus hooks over
 * that connection: the file manager's ShowItems, the desktop portal's OpenFile chooser, and a
 * check that the portal is there. koInstallDesktopBus must succeed before any hook runs, since
 * each uses bus_connection. The calls are synchronous and their errors are dropped, so a hook
 * answers 0 on any failure or timeout.
 */
#include "platform/desktop/gio/desktopbus.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstring>

#include "platform/desktop/desktop.h"

namespace {

// The hooks read it with no lock; it is written only before koSetDesktopBus publishes them.
GDBusConnection* bus_connection = nullptr;  // set once, kept to the end
const char kPortal[] = "org.freedesktop.portal.Desktop";

int ShowItems(const char* file_uri) {
  const char* uris[] = {file_uri, nullptr};
  // The empty string is the startup id; a null reply means an error or no answer in time.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kDesktopBusCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return 0;
  g_variant_unref(reply);
  return 1;
}

// The portal takes the file as a descriptor, so it opens exactly this file.
int OpenWith(const char* path) {
  // O_PATH opens the file without read rights, which is enough to hand it over;
  // g_unix_fd_list_append keeps a duplicate of its own, so our copy can close at once.
  int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return 0;
  GUnixFDList* fds = g_unix_fd_list_new();
  int index = g_unix_fd_list_append(fds, fd, nullptr);
  close(fd);
  if (index < 0) {
    g_object_unref(fds);
    return 0;
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // ask=TRUE requests the chooser rather than the default handler; the reply is only the request's
  // object path, not the user's choice.
  g_variant_builder_add(&options, "{sv}", "ask", g_variant_new_boolean(TRUE));
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus_connection, kPortal, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
      "OpenFile", g_variant_new("(sha{sv})", "", index, &options), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kDesktopBusCallTimeoutMs, fds, nullptr, nullptr, nullptr);
  g_object_unref(fds);
  if (reply == nullptr) return 0;
  g_variant_unref(reply);
  return 1;
}

// The bus's boolean or array answer to one of its own methods; null when it
// did not answer.
GVariant* AskBus(const char* method, GVariant* arguments) {
  return g_dbus_connection_call_sync(bus_connection, "org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                     arguments, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     kDesktopBusCallTimeoutMs, nullptr, nullptr);
}

// The portal usually starts on its first call, so a name the bus can
// activate counts as much as one that is taken.
int HasOpenWith() {
  int found = 0;
  if (GVariant* owned = AskBus("NameHasOwner", g_variant_new("(s)", kPortal))) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    found = has ? 1 : 0;
    g_variant_unref(owned);
  }
  if (found) return 1;
  GVariant* names = AskBus("ListActivatableNames", nullptr);
  if (names == nullptr) return 0;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  // Stops at the first match; "&s" borrows each string from the variant, so nothing is freed per
  // name.
  while (!found && g_variant_iter_next(iter, "&s", &name))
    found = strcmp(name, kPortal) == 0 ? 1 : 0;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

const koDesktopBus kBus = {ShowItems, OpenWith, HasOpenWith};

}  // namespace

int koInstallDesktopBus(const char* bus_address) {
  // A second call keeps the first connection and answers 1 whatever the address.
  if (bus_connection != nullptr) return 1;
  if (bus_address == nullptr || *bus_address == 0) return 0;
  // MESSAGE_BUS_CONNECTION makes the connection register with the bus daemon, which it needs
  // before it can call services by name.
  bus_connection = g_dbus_connection_new_for_address_sync(
      bus_address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus_connection == nullptr) return 0;
  koSetDesktopBus(&kBus);
  return 1;
}

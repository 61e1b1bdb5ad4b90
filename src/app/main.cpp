// postvane: picks where the tray icon goes and runs the program.
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include "app/store/searchtext.h"
#include "app/web/gui.h"
#include "app/web/servicemgr.h"
#include "platform/desktop/gio/desktopbus.h"
#include "platform/desktop/gio/traysni.h"
#include "platform/desktop/signals.h"
#include "platform/os/memory.h"

int main() {
  // While this is the only thread: every thread started later would
  // otherwise make an arena of its own.
  UseFewHeapArenas();
  // SQLite's count of its memory takes one lock around every allocation of
  // every connection, and nothing reads it; with few arenas, concurrent
  // lists waited on that lock. Before anything starts SQLite.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // Every connection, the first ones of the start-up too, searches with the
  // folded words.
  SearchText::Install();
  // The bus threads start here, before the program's own start-up: they too
  // must leave SIGTERM and SIGINT to the thread that waits for them.
  koBlockTermSignals();
  StartReturningFreeMemory();
  koNullTray no_tray;
  koSniTray* sni_tray = nullptr;
  koString bus;
  if (koSessionBusAddress(bus)) {
    // Without a panel that hosts status icons the program runs without one.
    sni_tray = koSniTray::Open(bus.GetString());
    koInstallDesktopBus(bus.GetString());
  }
  int code = PostvaneMain(sni_tray != nullptr ? static_cast<koTrayBackend*>(sni_tray) : &no_tray);
  StopReturningFreeMemory();
  // Requests still running use what exit-time clean-up would destroy.
  if (ServiceMgr::RequestsOutlived()) {
    fflush(nullptr);
    _exit(code);
  }
  delete sni_tray;
  return code;
}

/*
 * Lets request threads hand desktop actions to the main window: path messages are posted, with the
 * string's ownership passed on in every case, while extension registration is sent and its answer
 * awaited.
 */
#include "app/web/mainwindow.h"

std::atomic<koWindowId> gMainWindow{0};

bool IsPathMessage(uint32_t message) { return message >= kMsgOpenFile && message <= kMsgOpenWith; }

int PostPathToMainWindow(uint32_t message, koString* path) {
  if (!IsPathMessage(message)) {
    delete path;
    return 0;
  }
  int posted = koPostMessage(gMainWindow, message, reinterpret_cast<uintptr_t>(path), 0);
  // 0: the window is gone and its discard hook freed the string already.
  if (posted < 0) delete path;
  // Only 1 counts as queued; a negative result means the post never took the string, so it was
  // freed above.
  return posted == 1 ? 1 : 0;
}

int RegisterExtensionThroughMainWindow(int install) {
  const koWindowId window = gMainWindow;
  if (window == 0) return 0;
  return koSendMessage(window, kMsgRegisterExtension, install ? 1 : 0, 0) != 0 ? 1 : 0;
}

/*
 * Runs the program's hidden main window and carries out its desktop actions. CreateMainWindow
 * registers the class and makes the window. The window's first message stores this object as the
 * window data, and its creation message initializes libcurl and starts the services. Request
 * handlers post heap strings with path messages, which WindowProc turns into open, locate, copy or
 * open-with actions and then deletes; tray commands open local pages or quit. Shutdown stops the
 * services on a separate thread, waits for them, then destroys the window, which ends the message
 * loop.
 */
#include "app/web/winstartmgr.h"

#include <unistd.h>

#include <vector>

#include "app/store/configmgr.h"
#include "app/web/servicemgr.h"
#include "core/kcurl.h"
#include "core/klog.h"
#include "core/kthread.h"
#include "core/pathmgr.h"
#include "platform/desktop/desktop.h"

namespace {

// The registration program of the browser side bar and the library it
// registers, both relative to the program's folder.
const char kRegistrationProgram[] = "pvregsvr";
const char kExtensionLibrary[] = "../extension/msie/IEPostvane.dll";

}  // namespace

WinStartMgr::~WinStartMgr() { delete shutdown_event_; }

int WinStartMgr::CreateMainWindow() {
  // DiscardMessage, registered with the class, frees the string of any path message it is handed.
  if (!koRegisterWindowClass(kMainWindowClass, WindowProc, DiscardMessage)) {
    KO_LOG(-1, "Window Registration Failed!");
    KO_LOG(-1, "RegisterMainWindow");
    return 0;
  }
  main_window_ = koCreateWindow(kMainWindowClass, this);
  if (main_window_ == 0) {
    KO_LOG(-1, "Window Creation Failed!");
    return 0;
  }
  // The window has no visible form: it is hidden from the start.
  return 1;
}

void WinStartMgr::DiscardMessage(uint32_t message, uintptr_t wparam, intptr_t) {
  if (IsPathMessage(message)) delete reinterpret_cast<koString*>(wparam);
}

intptr_t WinStartMgr::WindowProc(koWindowId window, uint32_t message, uintptr_t wparam,
                                 intptr_t lparam) {
  // The first message carries in lparam the object given to koCreateWindow; storing it as window
  // data lets every later message reach the members.
  if (message == kMsgNcCreate) {
    WinStartMgr* self = reinterpret_cast<WinStartMgr*>(lparam);
    self->main_window_ = window;
    koSetWindowData(window, self);
    // Known before the services start, so a request handled during start-up
    // already reaches the window.
    gMainWindow = window;
    return 1;
  }
  WinStartMgr* self = static_cast<WinStartMgr*>(koGetWindowData(window));
  // Messages that come before that one find no data and get the default handling.
  if (self == nullptr) return koDefWindowProc(window, message, wparam, lparam);
  // There is no visible window to bring forward before an action: the
  // started program comes up on the desktop by itself.
  switch (message) {
    case kMsgCreate:
      self->OnCreate();
      return 0;
    case kMsgTrayNotify:
      return self->tray_.OnTrayNotification(wparam, lparam);
    case kMsgOpenFile:
    case kMsgLocateFile:
    case kMsgCopyPath:
    case kMsgOpenWith: {
      koString* path = reinterpret_cast<koString*>(wparam);
      if (path == nullptr) return 0;
      if (message == kMsgOpenFile) self->OnOpenFile(path->GetString());
      if (message == kMsgLocateFile) self->OnLocateFile(path->GetString());
      if (message == kMsgCopyPath) self->OnCopyPath(path->GetString());
      if (message == kMsgOpenWith) self->OnOpenWith(path->GetString());
      // The handler owns the string: each path message frees it once here, and a null one is
      // ignored.
      delete path;
      return 0;
    }
    case kMsgRegisterExtension:
      return self->OnRegisterExtension(wparam != 0 ? 1 : 0);
    case kMsgCommand:
      // Only the low 16 bits name the command: wparam 0x10069 gives 0x69, which is 105, kCmdExit.
      self->OnCommand(static_cast<uint32_t>(wparam & 0xFFFF));
      return 0;
    case kMsgClose:
      self->Shutdown();
      return 0;
    case kMsgDestroy:
      koPostQuitMessage(0);
      return 0;
    default:
      return koDefWindowProc(window, message, wparam, lparam);
  }
}

void WinStartMgr::OnCreate() {
  // libcurl is set up before the services start, because their clients need it initialized first.
  if (!koCurl::GlobalInit()) KO_LOG(-1, "curl_global_init");
  gConfigMgr->LoadSystemUuid();
  ServiceMgr::StartServices();
  int changed = 0;
  gConfigMgr->CheckAppVersion(changed);
  // When CheckAppVersion reports a change, the initialize page opens in the browser.
  if (changed) OpenLink("initialize.html", 0);
}

void WinStartMgr::OpenLink(const char* page, int full_address) {
  koString address;
  if (full_address) {
    address.SetAs(page);
  } else {
    // Only a link asked for after shut-down began finds no ConfigMgr.
    int port = gConfigMgr != nullptr ? gConfigMgr->GetPort() : 0;
    // Port 0, or no ConfigMgr, leaves nothing to open, so the case is only logged.
    if (port == 0) {
      KO_LOG(-1, "GetPort");
      return;
    }
    address.Format("http://127.0.0.1:%d/%s", port, page);
  }
  int err = 0;
  if (!koDesktopOpen(address.GetString(), &err)) {
    koString message;
    message.Format("Failed to open link %s", address.GetString());
    KO_LOG(-1, message.GetString());
  }
}

void WinStartMgr::OpenPage(const char* page) {
  koString link;
  // The time value appended as t makes each opening of the same page a new address, for example
  // "help.html?t=4821".
  link.Format("%s?t=%u", page, static_cast<unsigned>(koIntervalNow()));
  OpenLink(link.GetString(), 0);
}

void WinStartMgr::OnCommand(uint32_t command) {
  switch (command) {
    case kCmdLaunch:
      OpenPage("index.html");
      break;
    case kCmdPreferences:
      OpenPage("preferences.html");
      break;
    case kCmdHelp:
      OpenPage("help.html");
      break;
    case kCmdOpenAttachments: {
      koString folder;
      if (!PathMgr::GetAttachmentsDir(folder)) {
        KO_LOG(-1, "GetAttachmentsDir");
        break;
      }
      const char* argv[] = {"xdg-open", folder.GetString(), nullptr};
      if (!StartProgram(argv)) KO_LOG(-1, "OpenApplicationWithExplorerToken");
      break;
    }
    case kCmdExit:
      // libcurl is cleaned up only once nothing can use it any more.
      if (Shutdown() && !ServiceMgr::RequestsOutlived()) koCurl::GlobalCleanup();
      break;
    default:
      break;
  }
}

int WinStartMgr::StartProgram(const char* const* argv) {
  int err = 0;
  if (koStartDetached(argv, nullptr, &err)) return 1;
  KO_LOG(err, "CreateProcess");
  return 0;
}

// The association's four outcomes: no default application, a bare program
// (run with the path as its only argument), an entry without a usable
// command, and a command line with the path put in.
void WinStartMgr::OnOpenFile(const char* path) {
  koString id;
  koString exec;
  std::vector<koString> words;
  int open_with = 0;
  if (!koQueryDefaultApp(path, id, nullptr)) {
    open_with = 1;
  } else if (!koReadDesktopExec(id.GetString(), exec) || !koExpandExec(exec.GetString(), path, words)) {
    open_with = 1;
  }
  int started;
  if (open_with) {
    int err = 0;
    started = koDesktopOpenWith(path, &err);
    if (!started) KO_LOG(err, "CreateProcess");
  } else {
    std::vector<const char*> argv;
    // argv borrows the strings held in words, which stay alive until the program has been started.
    for (const koString& w : words) argv.push_back(w.GetString());
    argv.push_back(nullptr);
    started = StartProgram(argv.data());
  }
  if (!started) {
    KO_LOG(-1, "OpenApplicationWithExplorerToken");
    KO_LOG(-1, "OpenFileInForeground");
  }
}

void WinStartMgr::OnLocateFile(const char* path) {
  int err = 0;
  if (!koDesktopShowItem(path, &err)) {
    KO_LOG(err, "CreateProcess");
    KO_LOG(-1, "OpenApplicationWithExplorerToken");
  }
}

void WinStartMgr::OnCopyPath(const char* path) {
  int err = 0;
  if (!koDesktopCopyText(path, &err)) KO_LOG(err, "SetClipboardData");
}

void WinStartMgr::OnOpenWith(const char* path) {
  int err = 0;
  if (!koDesktopOpenWith(path, &err)) {
    KO_LOG(err, "CreateProcess");
    KO_LOG(-1, "OpenApplicationWithExplorerToken");
  }
}

int WinStartMgr::OnRegisterExtension(int do_register) {
  koString folder;
  if (!PathMgr::GetExeDir(folder)) {
    KO_LOG(-1, "GetExeDir");
    return 0;
  }
  koString program(folder.GetString());
  program += kRegistrationProgram;
  koString library(folder.GetString());
  library += kExtensionLibrary;
  // To register, argv is program, "/s", library, "runasadmin"; to unregister, "/u" comes after
  // "/s"; a null entry ends the list in both cases.
  std::vector<const char*> argv{program.GetString(), "/s"};
  if (!do_register) argv.push_back("/u");
  argv.push_back(library.GetString());
  argv.push_back("runasadmin");
  argv.push_back(nullptr);
  int err = 0;
  if (!koStartElevated(argv.data(), &err)) {
    KO_LOG(err, "ShellExecuteEx failed");
    return 0;
  }
  return 1;
}

void WinStartMgr::ShutdownThread(void* arg) {
  WinStartMgr* self = static_cast<WinStartMgr*>(arg);
  ServiceMgr::StopAllServices();
  self->shutdown_event_->Set();
}

int WinStartMgr::Shutdown() {
  // A second request (another signal, Exit after Close) finds it running.
  if (shutting_down_) return 0;
  shutting_down_ = 1;
  // The event exists before the thread starts, because the thread sets it when it finishes.
  shutdown_event_ = new koEvent();
  koThread thread;
  if (!thread.Create(PR_USER_THREAD, ShutdownThread, this, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                     PR_UNJOINABLE_THREAD, 0)) {
    KO_LOG(-1, "Create shutdown thread");
    // Without a thread the services stop right here, so the wait below finds the event already
    // set.
    ShutdownThread(this);
  }
  // After kShutdownWaitMs (3000 ms) the process ends with code 0, without destructors and without
  // the rest of the shut-down.
  if (!shutdown_event_->Wait(kShutdownWaitMs)) _exit(0);
  delete shutdown_event_;
  // Cleared so that the destructor does not delete the event a second time.
  shutdown_event_ = nullptr;
  // Destroying the window brings kMsgDestroy, which posts the quit message.
  koDestroyWindow(main_window_);
  return 1;
}

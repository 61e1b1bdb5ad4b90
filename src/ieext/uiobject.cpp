/*
 * Serves the dispatch object that the side bar's page calls by id, with LoadPostvane and Retry
 * each taking that page's window. Both point the window at the local server's extension page while
 * the program runs; LoadPostvane otherwise shows the library's not-running page. The window last
 * navigated is kept with a counted reference, and HandleContextChange later runs a script call in
 * it with the given text escaped into a string literal. Each object holds a module lock for its
 * whole life, and Detach lets go of the kept window and the borrowed browser.
 */
#include "ieext/uiobject.h"

#include <time.h>

#include "core/kinifile.h"
#include "core/kproduct.h"
#include "core/pathmgr.h"
#include "ieext/bho.h"
#include "ieext/comodule.h"
#include "ieext/ieextids.h"
#include "ieext/resources.h"
#include "ieext/typelib.h"
#include "platform/desktop/instance.h"

namespace {

// Invoke accepts only these two ids, while GetIDsOfNames hands out whatever ids the type library's
// second interface lists, so a name whose listed id is neither of these is found but then answered
// DISP_E_MEMBERNOTFOUND.
const DISPID kLoadPostvaneId = 0x60020000;
const DISPID kRetryId = 0x60020001;

// Navigates the window to the UTF-8 address.
void Navigate(IHTMLWindow2* window, const koString& url) {
  // When the conversion fails, nothing is navigated and the caller is not told.
  BSTR address = koSysAllocStringUtf8(url.GetString());
  if (address == nullptr) return;
  window->navigate(address);
  koSysFreeString(address);
}

// Returns an added reference that the caller must Release, or null for a null window or one
// without IHTMLWindow2.
IHTMLWindow2* AsWindow(IDispatch* page_window) {
  IHTMLWindow2* window = nullptr;
  if (page_window == nullptr ||
      FAILED(page_window->QueryInterface(IID_IHTMLWindow2, reinterpret_cast<void**>(&window))))
    return nullptr;
  return window;
}

}  // namespace

CUIIEExtensionObj::CUIIEExtensionObj() { gModule.Lock(); }

CUIIEExtensionObj::~CUIIEExtensionObj() {
  Detach();
  gModule.Unlock();
}

HRESULT CUIIEExtensionObj::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IUIIEExtensionObj)
    return E_NOINTERFACE;
  *out = static_cast<IUIIEExtensionObj*>(this);
  AddRef();
  return S_OK;
}

PV_IMPLEMENT_REFCOUNT(CUIIEExtensionObj)

HRESULT CUIIEExtensionObj::GetTypeInfoCount(uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT CUIIEExtensionObj::GetTypeInfo(uint32_t, LCID, ITypeInfo**) { return E_NOTIMPL; }

HRESULT CUIIEExtensionObj::GetIDsOfNames(REFIID, OLECHAR** names, uint32_t count, LCID,
                                         DISPID* ids) {
  if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
  const TypeLibInterface& ui = kIEExtensionTypeLib.interfaces[1];
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < count; ++i) {
    ids[i] = -1;  // unknown
    koString name;
    if (names[i] != nullptr) name.SetAsWideChar(names[i]);
    // Only the method's own name; arguments are not named.
    if (i > 0) {
      hr = DISP_E_UNKNOWNNAME;
      continue;
    }
    // Names are compared without regard to case; when two methods share a name, the later one's id
    // is kept.
    for (int m = 0; m < ui.method_count; ++m)
      if (name.EqualsNoCase(ui.methods[m].name)) ids[i] = ui.methods[m].id;
    if (ids[i] == -1) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT CUIIEExtensionObj::Invoke(DISPID id, REFIID, LCID, uint16_t, DISPPARAMS* params,
                                  VARIANT*, EXCEPINFO*, uint32_t*) {
  if (id != kLoadPostvaneId && id != kRetryId) return DISP_E_MEMBERNOTFOUND;
  // The single argument is the page's window; a non-dispatch argument becomes null, which both
  // handlers answer with S_OK and do nothing.
  if (params == nullptr || params->cArgs != 1 || params->rgvarg == nullptr) return DISP_E_BADPARAMCOUNT;
  const VARIANT& arg = params->rgvarg[0];
  IDispatch* window = arg.vt == VT_DISPATCH ? arg.pdispVal : nullptr;
  return id == kLoadPostvaneId ? LoadPostvane(window) : Retry(window);
}

HRESULT CUIIEExtensionObj::LoadPostvane(IDispatch* page_window) {
  IHTMLWindow2* window = AsWindow(page_window);
  if (window == nullptr) return S_OK;
  if (ProgramRuns()) {
    ShowExtensionPage(window, true);
  } else {
    koString url;
    url.Format("res://%s/%d", kLibraryName, kNotRunningPageId);
    Navigate(window, url);
    // The not-running page's window is kept too, so HandleContextChange runs its script there
    // until the extension page replaces it.
    Keep(window);
  }
  window->Release();
  return S_OK;
}

HRESULT CUIIEExtensionObj::Retry(IDispatch* page_window) {
  IHTMLWindow2* window = AsWindow(page_window);
  if (window == nullptr) return S_OK;
  // The waiting page asks again in 30 seconds.
  if (ProgramRuns()) ShowExtensionPage(window, false);
  window->Release();
  return S_OK;
}

void CUIIEExtensionObj::ShowExtensionPage(IHTMLWindow2* window, bool with_time) {
  koString url;
  url.Format("http://127.0.0.1:%d/extension.html?ver=%s", GetServerPort(), kProductVersion);
  // The seconds since the epoch make each LoadPostvane address differ from the last; Retry's
  // address goes without them.
  if (with_time) url.AppendFormat("&t=%lld", static_cast<long long>(time(nullptr)));
  Navigate(window, url);
  Keep(window);
}

// AddRef comes before releasing the old window, so keeping the window already kept never drops its
// last reference in between.
void CUIIEExtensionObj::Keep(IHTMLWindow2* window) {
  window->AddRef();
  if (page_window_ != nullptr) page_window_->Release();
  page_window_ = window;
}

// Not counted: browser_ is a plain pointer, cleared again by Detach.
HRESULT CUIIEExtensionObj::SetWebBrowser(IWebBrowser2* browser) {
  browser_ = browser;
  return browser != nullptr ? S_OK : S_FALSE;
}

// The destructor runs this too; a second call finds nothing left to release.
void CUIIEExtensionObj::Detach() {
  if (page_window_ != nullptr) page_window_->Release();
  page_window_ = nullptr;
  browser_ = nullptr;
}

// The text a'b<c becomes pvwidget.HandleContextChange('a\'b\x3Cc'); with backslashes, quotes and
// control bytes escaped.
void CUIIEExtensionObj::ContextScript(const char* text, koString& out) {
  out.SetAs("pvwidget.HandleContextChange('");
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    const unsigned char c = *p;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '<') {
      // "</script>" ends a script block wherever the text lands.
      out += "\\x3C";
    } else if (c < 0x20 || c == 0x7F) {
      out.AppendFormat("\\x%02X", c);
    } else if (c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // Line and paragraph separators end a line in older script engines.
      out.AppendFormat("\\u%04X", p[2] == 0xA8 ? 0x2028 : 0x2029);
      // Skips the two continuation bytes that the escape replaced; p[1] and p[2] are read only
      // while the bytes before them matched, so the terminator is never passed.
      p += 2;
    } else {
      // Other bytes, including those at or above 0x80, pass through unchanged, so multibyte UTF-8
      // stays intact.
      out.Append(reinterpret_cast<const char*>(p), 1);
    }
  }
  out += "');";
}

HRESULT CUIIEExtensionObj::HandleContextChange(const char* text) {
  // S_FALSE until some page window has been kept.
  if (page_window_ == nullptr || text == nullptr) return S_FALSE;
  koString script;
  ContextScript(text, script);
  BSTR code = koSysAllocStringUtf8(script.GetString());
  BSTR language = koSysAllocStringUtf8("javascript");
  VARIANT result;
  koVariantInit(&result);
  // Either allocation failing gives E_OUTOFMEMORY without running anything; the script's own
  // result is always discarded.
  HRESULT hr = code != nullptr && language != nullptr
                   ? page_window_->execScript(code, language, &result)
                   : E_OUTOFMEMORY;
  koVariantClear(&result);
  koSysFreeString(code);
  koSysFreeString(language);
  return hr;
}

int CUIIEExtensionObj::GetServerPort() {
  koString path;
  if (!GetSharedIniPath(path)) return -1;
  // -1 when the shared ini path is unknown; otherwise IniReadPort's answer for GENERAL/Port, with
  // kDefaultWebPort passed as its default.
  return IniReadPort("GENERAL", "Port", kDefaultWebPort, path.GetString());
}

int CUIIEExtensionObj::ProgramRuns() {
  koString dir;
  if (!PathMgr::GetConfigDir(dir)) return 0;
  // Asks whether an instance with the program's window class is registered for this config
  // directory; an unknown directory gives 0.
  return koProbeSingleInstance(kProgramWindowClass, dir.GetString());
}

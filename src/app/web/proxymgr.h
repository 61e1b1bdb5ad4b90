// ProxyMgr: the request handler ("ProxyMgr") for the proxy settings that the
// mail connections and the contacts client use.
//
// A save writes the rows and replaces the cached record (a whole record at
// once, so no thread reads half-changed settings), then hands the restart of
// the background services to ServiceChanges and answers without waiting
// for it. One request thread.
#ifndef PV_APP_WEB_PROXYMGR_H
#define PV_APP_WEB_PROXYMGR_H

#include "app/web/objectbase.h"

class ProxyMgr : public ObjectBase {
 public:
  explicit ProxyMgr(koHttpConnection* connection);
  // GetProxySettings, SaveProxySettings (ignoring case); anything else
  // redirects to "/index.html".
  void RunAction(const koString& action);

 private:
  void GetProxySettings();
  // "1" when all six rows were written (and the record cached), else "0".
  void SaveProxySettings();
};

#endif  // PV_APP_WEB_PROXYMGR_H

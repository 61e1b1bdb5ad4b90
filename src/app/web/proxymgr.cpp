#include "app/web/proxymgr.h"

#include <mutex>

#include "app/store/configmgr.h"
#include "app/web/servicechanges.h"
#include "app/web/settingrows.h"
#include "core/klog.h"

namespace {

const char kWriteRow[] = "INSERT OR REPLACE INTO [proxy] ([name], [value]) VALUES (?, ?)";

struct ProxyRow {
  const char* name;
  const char* parameter;
};
const ProxyRow kProxyRows[] = {
    {"proxy_type", "proxyType"},         {"proxy_host", "proxyHost"},
    {"proxy_port", "proxyPort"},         {"proxy_secure", "proxySecure"},
    {"proxy_username", "proxyUname"},    {"proxy_password", "proxyPwd"},
};

}  // namespace

ProxyMgr::ProxyMgr(koHttpConnection* connection) : ObjectBase(connection) {}

void ProxyMgr::RunAction(const koString& action) {
  if (action.EqualsNoCase("GetProxySettings")) {
    GetProxySettings();
  } else if (action.EqualsNoCase("SaveProxySettings")) {
    SaveProxySettings();
  } else {
    SetRedirect("/index.html");
  }
}

void ProxyMgr::GetProxySettings() {
  ProxySettings proxy;
  gConfigMgr->GetProxySettings(proxy);
  response_.AppendFormat("({\"proxy_type\":%d, ", proxy.type);
  AppendJsonText(response_, "\"proxy_host\":\"%s\", ", proxy.host.GetString());
  response_.AppendFormat("\"proxy_port\":%d, \"proxy_secure\":%d, ", proxy.port, proxy.secure);
  AppendJsonText(response_, "\"proxy_uname\":\"%s\", ", proxy.user.GetString());
  AppendJsonText(response_, "\"proxy_pwd\":\"%s\" })", proxy.password.GetString());
}

void ProxyMgr::SaveProxySettings() {
  // Saves do not interleave their rows. No account lock: a change under way
  // may hold it while it waits for the services to stop.
  static std::mutex saving;
  std::lock_guard<std::mutex> hold(saving);
  int saved = 0;
  koSQLite db(gLog);
  if (!SQLiteMgr::OpenAndInitialize(&db, SQLiteMgr::kSummaryDatabase)) {
    KO_LOG(-1, SQLiteMgr::kSummaryDatabase);
  } else {
    saved = WriteSettingRows(db, kWriteRow, kProxyRows, connection_);
    if (saved) {
      ProxySettings proxy;
      proxy.type = connection_->GetParameter("proxyType")->ToInt();
      proxy.host.SetAs(*connection_->GetParameter("proxyHost"));
      proxy.port = connection_->GetParameter("proxyPort")->ToInt();
      proxy.secure = connection_->GetParameter("proxySecure")->ToInt();
      proxy.user.SetAs(*connection_->GetParameter("proxyUname"));
      proxy.password.SetAs(*connection_->GetParameter("proxyPwd"));
      gConfigMgr->SetProxySettings(proxy);
    }
    // The threads take the settings up when they start, so they start again
    // in the background, whether or not every row was written.
    if (!ServiceChanges::QueueRestart()) KO_LOG(-1, "Stop");
  }
  response_.SetAs(saved ? "1" : "0");
}

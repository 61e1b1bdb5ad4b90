/*
 * Serves the version request and the upgrade check: MakeUpgradeCheck gives the upgrade thread an
 * HttpUpgradeCheck, whose Run sends one GET through its own client by way of CheckUpgrade.
 */
#include "app/web/versionmgr.h"

#include <cstring>

#include "app/store/productinfo.h"
#include "core/kthread.h"

namespace {

class HttpUpgradeCheck : public UpgradeCheck {
 public:
  // The stop event survives Reset, so setting it ends a running check within about a second.
  explicit HttpUpgradeCheck(koEvent* stop) { client_.Client()->SetStop(stop); }
  int Run(const char* url, koString& link) override { return VersionMgr::CheckUpgrade(&client_, url, link); }

 private:
  HttpClient client_;
};

}  // namespace

VersionMgr::VersionMgr(koHttpConnection* connection) : ObjectBase(connection) {}

void VersionMgr::RunAction(const koString& action) {
  if (!action.EqualsNoCase("GetVersion")) return;
  response_.Format("({\"version\":\"%s\",\"builddate\":\"%s\"})", kAppVersion, kBuildDate);
}

int VersionMgr::Factory(koHttpConnection* connection) {
  if (connection->GetParameter("_debug")->ToInt() == 1) SleepMs(2000);
  return RunObjectFactory<VersionMgr>(connection);
}

int VersionMgr::CheckUpgrade(HttpClient* client, const char* url, koString& link) {
  koCurl* curl = client->Client();
  // A handle that could not be set up fails the request itself.
  curl->Reset();
  if (!curl->Request(url, "GET", nullptr, -1)) return 0;
  koString answer;
  uint32_t length = 0;
  curl->GetResponse(answer, &length);
  const size_t prefix = strlen(kAnswerPrefix);
  // length is the received byte count, so a reply shorter than the prefix is refused before memcmp
  // compares it.
  if (length < prefix || memcmp(answer.GetString(), kAnswerPrefix, prefix) != 0) return 0;
  koString rest(answer.GetString() + prefix);
  rest.Trim();
  // An up-to-date reply still answers 1 but leaves link as it was.
  if (!rest.EqualsNoCase(kUpToDate)) link.SetAs(rest);
  return 1;
}

UpgradeCheck* VersionMgr::MakeUpgradeCheck(koEvent* stop) { return new HttpUpgradeCheck(stop); }

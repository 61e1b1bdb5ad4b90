// ConnectionMgr: the request handler ("ConnectionMgr") with which the pages
// add, change, remove, list and test mail accounts.
//
// The account list changes through ConfigMgr (database row, then its copy in
// memory); the background services follow through HistoryMgr. Add and Edit
// hold ConfigMgr's account lock as writer for the whole change, stops and
// starts of the services included: the process's outermost lock, taken
// before HistoryMgr's and ConfigMgr's data lock (core/klockorder.h). Delete
// hands the removal to ServiceChanges and answers at once; the account is
// left out of the lists from then on. List, GetAccountDetails and
// TestConnection take no lock of their own.
#ifndef PV_APP_WEB_CONNECTIONMGR_H
#define PV_APP_WEB_CONNECTIONMGR_H

#include "app/web/objectbase.h"

struct AccountInfo;

class ConnectionMgr : public ObjectBase {
 public:
  explicit ConnectionMgr(koHttpConnection* connection);
  // Add, Delete, Edit, List, TestConnection, GetAccountDetails (ignoring
  // case); anything else redirects to "/index.html". Add and Edit answer the
  // account's id, or "0" when nothing was changed; when the request itself
  // was at fault, a line break and the reason for the user follow the "0".
  void RunAction(const koString& action);

  // address (IN/OUT): a non-empty one without "@" gets "@" and the provider's
  // domain. 0 (logged, *reason set when reason is not null) when the result
  // cannot name an account (AccountAddressProblem).
  static int CompleteAddress(koString& address, const char** reason = nullptr);

  // TestConnection answers within kTestAnswerMs: the mail connection may
  // take kTestMailMs, its close kTestCloseMs, the sign-in what is left.
  static constexpr int kTestAnswerMs = 45000;
  static constexpr int kTestMailMs = 32000;
  static constexpr int kTestCloseMs = 2000;

 private:
  void Add();
  void Delete();
  void Edit();
  void List();
  void TestConnection();
  // Opens the mail connection, then signs in to the contacts service, all
  // within kTestAnswerMs whatever a proxy or server does; message (OUT)
  // names what failed or hung. TestStatus: 1, 0 (mail) or -1 (contacts).
  int RunTest(const AccountInfo& account, koString& message);
  void GetAccountDetails();
  // Reads the download options of the request into account. 0 with *reason
  // set when one is not a number in its range.
  int ReadOptions(AccountInfo& account, const char** reason);
  // "0" and, for a request at fault, the reason on a line of its own.
  void Refuse(const char* reason);
};

#endif  // PV_APP_WEB_CONNECTIONMGR_H

// Proxy settings through the running program: a save restarts the services
// so the next mail connection goes through the new proxy; a save that
// cannot be written changes nothing and stops nothing.
#include "app/web/proxymgr.h"

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "peers_fixture.h"
#include "support/imap_peers.h"
#include "support/peers.h"

namespace {

using namespace programtest;

int ThreadsOf(pid_t pid) {
  int count = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  while (struct dirent* entry = dir != nullptr ? readdir(dir) : nullptr) count += entry->d_name[0] != '.';
  if (dir != nullptr) closedir(dir);
  return count;
}

using ProxyMgrTest = PeersTest;

TEST_F(ProxyMgrTest, SavedProxyCarriesTheNextMailConnection) {
  AddMail(1);
  pvtest::Spawned program({Program()});
  ASSERT_TRUE(WaitFor([&] { return Serving(); })) << Log();
  EXPECT_EQ("({\"proxy_type\":1, \"proxy_host\":\"\", \"proxy_port\":-1, \"proxy_secure\":0, \"proxy_uname\":\"\", "
            "\"proxy_pwd\":\"\" })",
            Ask("_object=ProxyMgr&_action=GetProxySettings"));
  ASSERT_EQ("1", Ask("_object=ConnectionMgr&_action=Add&email=alice&password=pw&isAllMails=1"
                     "&isDownloadAttachments=0&downloadSince=0"));
  ASSERT_TRUE(WaitFor([] { return MailCount(1) == 1; }, 30000)) << Log();

  pvtest::HttpProxyPeer proxy;
  ASSERT_TRUE(proxy.Start("pu", "ps")) << proxy.Error();
  const std::string save = "_object=ProxyMgr&_action=SaveProxySettings&proxyType=2&proxyHost=127.0.0.1&proxyPort=" +
                           std::to_string(proxy.Port()) + "&proxySecure=1&proxyUname=pu&proxyPwd=ps";
  EXPECT_EQ("1", Ask(save));
  EXPECT_EQ("({\"proxy_type\":2, \"proxy_host\":\"127.0.0.1\", \"proxy_port\":" + std::to_string(proxy.Port()) +
                ", \"proxy_secure\":1, \"proxy_uname\":\"pu\", \"proxy_pwd\":\"ps\" })",
            Ask("_object=ProxyMgr&_action=GetProxySettings"));
  // The restarted mail thread connects through the proxy and goes on indexing.
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(relay_.Port());
  EXPECT_TRUE(WaitFor([&] { return pvtest::ReadFile(proxy.Dir() + "/tinyproxy.log").find(connect) != std::string::npos; },
                      30000))
      << pvtest::ReadFile(proxy.Dir() + "/tinyproxy.log");
  AddMail(2);
  EXPECT_EQ("1", Ask("_object=ConnectionMgr&_action=Edit&oldEmailAccountId=1&editpassword=0&email=alice"
                     "&isAllMails=1&isDownloadAttachments=0&downloadSince=0"));
  EXPECT_TRUE(WaitFor([] { return MailCount(1) == 2; }, 30000)) << Log();

  // Without a usable database nothing is saved and the services run on.
  int threads = ThreadsOf(program.pid());
  std::string data = data_dir_ + "/data";
  std::filesystem::rename(data, data + ".away");
  pvtest::WriteFile(data, "not a folder");
  EXPECT_EQ("0", Ask("_object=ProxyMgr&_action=SaveProxySettings&proxyType=1"));
  EXPECT_EQ(threads, ThreadsOf(program.pid()));
  std::filesystem::remove(data);
  std::filesystem::rename(data + ".away", data);
  EXPECT_NE(std::string::npos, Ask("_object=ProxyMgr&_action=GetProxySettings").find("\"proxy_type\":2,"));

  // Texts come back escaped.
  EXPECT_EQ("1", Ask("_object=ProxyMgr&_action=SaveProxySettings&proxyType=1&proxyHost=h%22x%5C&proxyPort=-1"
                     "&proxySecure=0&proxyUname=%3C%2Fscript%3E&proxyPwd="));
  EXPECT_EQ("({\"proxy_type\":1, \"proxy_host\":\"h\\\"x\\\\\", \"proxy_port\":-1, \"proxy_secure\":0, "
            "\"proxy_uname\":\"<\\/script>\", \"proxy_pwd\":\"\" })",
            Ask("_object=ProxyMgr&_action=GetProxySettings"));
  TerminateInOrder(program);
}

}  // namespace

namespace {

using namespace programtest;

// A mail server slow enough that the save below finds the first index still
// talking to it.
class SlowServerProxyTest : public PeersTest {
 protected:
  SlowServerProxyTest() { relayDelayMs_ = 200; }
};

// After a save that points at a closed port, the account's mail error names
// the proxy, not the mail server, and the break of the connection that the
// save's stop cut off does not stand in for it.
TEST_F(SlowServerProxyTest, AProxyThatCannotBeReachedIsNamedOnTheAccount) {
  AddMail(1);
  pvtest::Spawned program({Program()});
  ASSERT_TRUE(WaitFor([&] { return Serving(); })) << Log();
  ASSERT_EQ("1", Ask("_object=ConnectionMgr&_action=Add&email=alice&password=pw&isAllMails=1"
                     "&isDownloadAttachments=0&downloadSince=0"));
  ASSERT_TRUE(WaitFor([] { return MailCount(1) == 1; }, 60000)) << Log();
  const int closed = pvtest::FreeLoopbackPort();
  ASSERT_NE(0, closed);
  EXPECT_EQ("1", Ask("_object=ProxyMgr&_action=SaveProxySettings&proxyType=2&proxyHost=127.0.0.1&proxyPort=" +
                     std::to_string(closed) + "&proxySecure=0&proxyUname=&proxyPwd="));
  const std::string named = "\"ImapErrorMsg\":\"Could not connect to proxy: Connection refused (proxy 127.0.0.1:" +
                            std::to_string(closed) + "). Check the proxy under Settings \xE2\x86\x92 Proxy.\"";
  std::string list;
  EXPECT_TRUE(WaitFor([&] {
    list = Ask("_object=ConnectionMgr&_action=List");
    return list.find(named) != std::string::npos;
  }, 30000)) << list;
  TerminateInOrder(program);
}

}  // namespace

namespace {

using namespace programtest;
using Seconds = std::chrono::duration<double>;

// A proxy that takes every connection and never answers: Test connection
// says so within its bound, and the way out, removing an account or saving
// "No proxy", answers at once and is carried out in the background. The
// times are printed for the record; the 10 s an answer may take is the
// client's own limit, far above "at once".
TEST_F(ProxyMgrTest, ASilentProxyIsNamedAndHoldsUpNoChange) {
  AddMail(1);
  AddMail(1, "bob@gmail.com");
  pvtest::Spawned program({Program()});
  ASSERT_TRUE(WaitFor([&] { return Serving(); })) << Log();
  for (const char* user : {"alice", "bob"})
    ASSERT_NE("0", Ask(std::string("_object=ConnectionMgr&_action=Add&password=pw&isAllMails=1"
                                   "&isDownloadAttachments=0&downloadSince=0&email=") +
                       user));
  ASSERT_TRUE(WaitFor([] { return MailCount(1) == 1 && MailCount(2) == 1; }, 30000)) << Log();

  pvtest::ScriptedProxyPeer silent;
  ASSERT_TRUE(silent.Start()) << silent.Error();
  ASSERT_TRUE(silent.SetScript(R"({"mode": "silent"})"));
  auto timed = [&](const std::string& query, int seconds, double* took) {
    const Clock::time_point start = Clock::now();
    std::string answer =
        pvtest::Exchange(port_, "GET /?" + query + " HTTP/1.0\r\n\r\n", false, seconds);
    *took = Seconds(Clock::now() - start).count();
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "<no answer: " + answer + ">" : answer.substr(end + 4);
  };
  double took = 0;
  EXPECT_EQ(
      "1",
      timed(
          "_object=ProxyMgr&_action=SaveProxySettings&proxyType=2&proxyHost=127.0.0.1&proxyPort=" +
              std::to_string(silent.Port()) + "&proxySecure=0&proxyUname=&proxyPwd=",
          10, &took));
  std::cout << "saving the silent proxy: " << took << " s\n";
  // The restarted threads wait on it.
  ASSERT_TRUE(WaitFor([&] { return silent.SilentConnections() > 0; })) << Log();

  // Within ten times its own bound of 45 s, and naming the proxy.
  std::string tested =
      timed("_object=ConnectionMgr&_action=TestConnection&email=alice&password=pw", 450, &took);
  std::cout << "Test connection: " << took << " s: " << tested << "\n";
  EXPECT_EQ(
      0u, tested.find(
              "{\"TestStatus\":0,\"TestStatusMsg\":\"The proxy accepted the connection but did not "
              "answer within 30 s (proxy 127.0.0.1:" +
              std::to_string(silent.Port()) + ")"))
      << tested;

  ASSERT_TRUE(WaitFor([&] { return silent.SilentConnections() > 0; })) << Log();
  EXPECT_EQ("'alice@gmail.com' removed successfully",
            timed("_object=ConnectionMgr&_action=Delete&accountId=1", 10, &took));
  std::cout << "Remove: " << took << " s\n";
  std::string list = Ask("_object=ConnectionMgr&_action=List");
  EXPECT_EQ(std::string::npos, list.find("alice@gmail.com")) << list;
  EXPECT_NE(std::string::npos, list.find("bob@gmail.com")) << list;
  EXPECT_EQ("", Ask("_object=ConnectionMgr&_action=GetAccountDetails&id=1"));
  const Clock::time_point asked = Clock::now();
  EXPECT_TRUE(WaitFor([] {
    return Query("SELECT group_concat(email) FROM account") == "bob@gmail.com";
  })) << Log();
  std::cout << "Remove carried out: " << Seconds(Clock::now() - asked).count()
            << " s after the answer\n";
  EXPECT_EQ(0, MailCount(1));

  ASSERT_TRUE(WaitFor([&] { return silent.SilentConnections() > 0; })) << Log();
  EXPECT_EQ("1",
            timed("_object=ProxyMgr&_action=SaveProxySettings&proxyType=1&proxyHost=&proxyPort=-1"
                  "&proxySecure=0&proxyUname=&proxyPwd=",
                  10, &took));
  std::cout << "saving \"No proxy\": " << took << " s\n";
  // The services run again, directly: the proxy is let go and new mail is read.
  const Clock::time_point saved = Clock::now();
  EXPECT_TRUE(WaitFor([&] { return silent.SilentConnections() == 0; })) << Log();
  std::cout << "the proxy let go: " << Seconds(Clock::now() - saved).count()
            << " s after the answer\n";
  AddMail(2, "bob@gmail.com");
  EXPECT_EQ("", Ask("_object=ShowAll&_action=Refresh"));
  EXPECT_TRUE(WaitFor([] { return MailCount(2) == 2; }, 30000)) << Log();

  // A removal asked for as the program ends is carried out all the same.
  EXPECT_EQ("'bob@gmail.com' removed successfully",
            Ask("_object=ConnectionMgr&_action=Delete&accountId=2"));
  TerminateInOrder(program);
  EXPECT_EQ("0", Query("SELECT count(*) FROM account"));
  if (HasFailure())
    std::cerr << "the proxy's output:\n" << pvtest::ReadFile(silent.Dir() + "/output.log") << "\n";
}

}  // namespace

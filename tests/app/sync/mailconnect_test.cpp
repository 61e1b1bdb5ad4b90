// TLS IMAP sessions through our driver against loopback peers: the scripted
// provider-dialect server, Dovecot, tinyproxy, microsocks and scripted proxies.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/kinifile.h"
#include "core/kthread.h"
#include "support/child.h"
#include "support/files.h"
#include "support/imap_peers.h"
#include "app/sync/mail_fixture.h"

namespace {

// 48 bytes with every kind of character a password may hold.
const char kLongPassword[] = "Aa0!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ zZ9 longer p";
static_assert(sizeof(kLongPassword) - 1 == 48, "the password is 48 bytes");

const char kAddress[] = "someone@example.com";

// The provider's answer to XLIST, with folders that must not count.
const char kProviderScript[] = R"({
  "user": "someone@example.com",
  "password": "Aa0!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ zZ9 longer p",
  "xlist": [
    "* XLIST (\\HasNoChildren \\Inbox) \"/\" \"Inbox\"",
    "* XLIST (\\Noselect \\HasChildren) \"/\" \"[Gmail]\"",
    "* XLIST (\\HasNoChildren \\AllMail) \"/\" \"[Gmail]/All Mail\"",
    "* XLIST (\\HasNoChildren \\Spam) \"/\" \"[Gmail]/Spam\"",
    "* XLIST (\\HasNoChildren \\Trash) \"/\" \"[Gmail]/Bin\"",
    "* XLIST (\\HasChildren \\Trash) \"/\" \"[Gmail]/Parent\"",
    "* xlist (\\HasNoChildren \\AllMail) \"/\" \"lower case\""
  ]})";

class MailConnectTest : public MailTest {
 protected:
  // The scripted server with the provider's folders.
  void StartProvider() {
    ASSERT_TRUE(server_.Start()) << server_.Error();
    ASSERT_TRUE(server_.SetScript(kProviderScript));
  }
  // Opens INBOX of the scripted server with the right password, through
  // whatever proxy the test stored; closes it again. true when it opened.
  bool SignInToProvider() {
    MAILSTREAM* stream = Open(Mailbox(server_.Port(), kAddress, "INBOX"), kLongPassword);
    if (stream == nullptr) return false;
    mail_close(stream);
    return true;
  }

  // The status of a tunnel through the proxy at 127.0.0.1:port that ended
  // with `text`.
  static std::string ProxyFailure(const std::string& text, int port) {
    return text + " (proxy 127.0.0.1:" + std::to_string(port) + "). Check the proxy under Settings \xE2\x86\x92 Proxy.";
  }

  pvtest::ScriptedImapPeer server_;
};

TEST_F(MailConnectTest, DirectSignInAndXlistFindTheSpecialFolders) {
  StartProvider();
  MAILSTREAM* stream = Open(Mailbox(server_.Port(), kAddress, "INBOX"), kLongPassword);
  ASSERT_NE(nullptr, stream) << Status();
  EXPECT_EQ("[\"someone@example.com\", \"Aa0!\\\"#$%&'()*+,-./:;<=>?@[\\\\]^_`{|}~ zZ9 longer p\"]\n",
            server_.Logins());
  EXPECT_EQ(T, mail_xlist(stream));
  mail_close(stream);
  EXPECT_EQ("[Gmail]/All Mail", Folder(kFolderAllMail));
  EXPECT_EQ("[Gmail]/Spam", Folder(kFolderSpam));
  EXPECT_EQ("[Gmail]/Bin", Folder(kFolderTrash));
  EXPECT_NE(std::string::npos, server_.Commands().find(" XLIST \"\" %/%\n")) << server_.Commands();
  EXPECT_EQ(std::string::npos, Status().find("Unexpected")) << Status();
  EXPECT_EQ(std::string::npos, LogText().find("Unexpected untagged message: XLIST")) << LogText();
}

TEST_F(MailConnectTest, CertificateIsCheckedUnlessTheMailboxSaysNot) {
  StartProvider();
  std::string checked = Mailbox(server_.Port(), kAddress, "INBOX", "");
  EXPECT_EQ(nullptr, Open(checked, kLongPassword));
  EXPECT_EQ(0u, Status().rfind("TLS/SSL failure for 127.0.0.1: ", 0)) << Status();
  EXPECT_EQ("", server_.Logins());
  // Trusted, and made out to the address: accepted.
  ScopedEnv trust{{"SSL_CERT_FILE", (server_.Dir() + "/cert.pem").c_str()}};
  MAILSTREAM* stream = Open(checked, kLongPassword);
  EXPECT_NE(nullptr, stream);
  if (stream) mail_close(stream);
}

TEST_F(MailConnectTest, DovecotSignInListOpenAndFetch) {
  pvtest::DovecotPeer dovecot;
  ASSERT_TRUE(dovecot.Start("tester", kLongPassword)) << dovecot.Error();
  ASSERT_TRUE(dovecot.AddMessage("Archive", "From: Ann <ann@example.org>\r\nTo: tester@example.com\r\n"
                                            "Subject: =?UTF-8?B?SGFsbMO2?=\r\n\r\nThe body.\r\n"));
  std::string base = Mailbox(dovecot.Port(), "tester", "");
  MAILSTREAM* stream = Open(base, kLongPassword, OP_HALFOPEN);
  ASSERT_NE(nullptr, stream) << Status() << "\n" << dovecot.Log();

  testing::internal::CaptureStdout();
  mail_list(stream, const_cast<char*>(base.c_str()), const_cast<char*>("*"));
  std::string listed = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, listed.find(base + "Archive\n")) << listed;
  EXPECT_NE(std::string::npos, listed.find(base + "INBOX\n")) << listed;
  // Dovecot answers XLIST in the standard LIST form, which names no folder.
  testing::internal::CaptureStdout();
  EXPECT_EQ(T, mail_xlist(stream));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("", Folder(kFolderAllMail));

  std::string folder = Mailbox(dovecot.Port(), "tester", "Archive");
  MAILSTREAM* archive = mail_open(stream, const_cast<char*>(folder.c_str()), NIL);
  ASSERT_NE(nullptr, archive) << Status();
  ASSERT_EQ(1u, archive->nmsgs);
  unsigned long length = 0;
  std::string header = mail_fetchheader_full(archive, 1, nullptr, &length, NIL);
  EXPECT_NE(std::string::npos, header.find("Subject: =?UTF-8?B?SGFsbMO2?=\r\n")) << header;
  const char* body = mail_fetchtext_full(archive, 1, &length, NIL);
  EXPECT_EQ("The body.\r\n", std::string(body, length));
  mail_close(archive);
  EXPECT_EQ("Connecting...", Status());
}

// One mail thread per account: opens at the same moment each reach the
// server, though the library's name lookup keeps its answer for them all.
TEST_F(MailConnectTest, ParallelOpensEachSignIn) {
  pvtest::DovecotPeer dovecot;
  ASSERT_TRUE(dovecot.Start("tester", kLongPassword)) << dovecot.Error();
  const std::string base = Mailbox(dovecot.Port(), "tester", "");
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        MAILSTREAM* stream = Open(base, kLongPassword, OP_HALFOPEN);
        if (stream != nullptr) mail_close(stream);
        opened += stream != nullptr ? 1 : 0;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(60, opened.load()) << dovecot.Log();
}

// Accounts open at the same moment, directly and through either kind of
// tunnel. The library asks every new stream for its remote host name (and
// an anonymous login for the local one), which it formats in static buffers
// that its opens write too. The remote name is the mail server's as opened:
// not the reverse name of the peer's address (localhost here), least of all
// the proxy's.
TEST_F(MailConnectTest, ParallelOpensNameTheMailServer) {
  StartProvider();
  pvtest::ScriptedProxyPeer http;
  ASSERT_TRUE(http.Start()) << http.Error();
  ASSERT_TRUE(http.SetScript(R"({"mode": "http", "reply": "HTTP/1.0 200 OK\r\n\r\n"})"));
  pvtest::ScriptedProxyPeer socks;
  ASSERT_TRUE(socks.Start()) << socks.Error();
  ASSERT_TRUE(socks.SetScript(R"({"mode": "socks"})"));
  NETDRIVER* tls = static_cast<NETDRIVER*>(mail_parameters(NIL, GET_SSLDRIVER, NIL));
  ASSERT_NE(nullptr, tls);
  constexpr int kThreads = 4;
  const struct {
    int type;
    pvtest::ScriptedProxyPeer* proxy;
  } kRoutes[] = {{kProxyDirect, nullptr}, {kProxyHttp, &http}, {kProxySocks5, &socks}};
  for (const auto& route : kRoutes) {
    SetProxy(route.type, "localhost", route.proxy ? route.proxy->Port() : 0);
    for (int round = 0; round < 3; ++round) {
      // The threads open together, then ask for the names together.
      std::atomic<int> ready{0}, opened{0};
      auto meet = [](std::atomic<int>& count) {
        ++count;
        while (count.load() < kThreads) {
        }
      };
      std::atomic<int> signedIn{0};
      std::vector<std::string> remote(kThreads), local(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          meet(ready);
          char host[] = "127.0.0.1";
          void* stream = tls->open(host, nullptr, server_.Port() | NET_NOVALIDATECERT);
          meet(opened);
          if (stream != nullptr) {
            const char* name = tls->remotehost(stream);
            remote[t] = name ? name : "(null)";
            name = tls->localhost(stream);
            local[t] = name ? name : "(null)";
            tls->close(stream);
          }
          signedIn += SignInToProvider() ? 1 : 0;
        });
      for (std::thread& thread : threads) thread.join();
      for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ("127.0.0.1", remote[t]) << "route " << route.type << ", round " << round;
        EXPECT_TRUE(local[t] != "" && local[t] != "(null)") << "route " << route.type << ", round " << round;
      }
      EXPECT_EQ(kThreads, signedIn.load()) << "route " << route.type << ", round " << round << ": "
                                           << GeneralMessage();
    }
    // Two tunnels a thread and round.
    if (route.proxy) {
      EXPECT_NE("", route.proxy->Received(kThreads * 3 * 2)) << route.type;
    }
  }
}

TEST_F(MailConnectTest, TinyproxyTunnelsWithCredentialsAndItsRefusalIsTheStatus) {
  StartProvider();
  pvtest::HttpProxyPeer proxy;
  ASSERT_TRUE(proxy.Start("proxyuser", "proxy-secret")) << proxy.Error();
  SetProxy(kProxyHttp, "127.0.0.1", proxy.Port(), 1, "proxyuser", "proxy-secret");
  EXPECT_TRUE(SignInToProvider()) << Status();
  std::string log = pvtest::ReadFile(proxy.Dir() + "/tinyproxy.log");
  EXPECT_NE(std::string::npos, log.find("CONNECT 127.0.0.1:" + std::to_string(server_.Port()))) << log;

  // Credentials stored but not to be sent (secure flag 0).
  SetProxy(kProxyHttp, "127.0.0.1", proxy.Port(), 0, "proxyuser", "proxy-secret");
  EXPECT_FALSE(SignInToProvider());
  EXPECT_EQ(ProxyFailure("Proxy error: HTTP/1.0 407 Proxy Authentication Required", proxy.Port()), Status());

  // On a thread of no account, as a request thread is: the general message.
  SetStatus("Connecting...");
  SetProxy(kProxyHttp, "127.0.0.1", proxy.Port());
  bool opened = true;
  std::thread([this, &opened] { opened = SignInToProvider(); }).join();
  EXPECT_FALSE(opened);
  EXPECT_EQ(ProxyFailure("Proxy error: HTTP/1.0 407 Proxy Authentication Required", proxy.Port()), GeneralMessage());
  EXPECT_EQ("Connecting...", Status());
  EXPECT_EQ("[\"someone@example.com\", \"Aa0!\\\"#$%&'()*+,-./:;<=>?@[\\\\]^_`{|}~ zZ9 longer p\"]\n",
            server_.Logins()) << "only the tunnel that opened signed in";
}

TEST_F(MailConnectTest, HttpProxyRequestAndReplies) {
  StartProvider();
  pvtest::ScriptedProxyPeer proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Error();
  ASSERT_TRUE(proxy.SetScript(R"({"mode": "http", "reply": "HTTP/1.0 200 OK\r\n\r\n"})"));
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server_.Port()) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy.Port()) + "\r\n";
  SetProxy(kProxyHttp, "127.0.0.1", proxy.Port(), 1, "u", "p");
  EXPECT_TRUE(SignInToProvider()) << Status();
  EXPECT_EQ(connect + "Proxy-Authorization: Basic dTpw\r\nUser-Agent: IMAPCClient\r\n\r\n",
            proxy.Received(1));
  // Without the secure flag no credentials are sent.
  SetProxy(kProxyHttp, "127.0.0.1", proxy.Port(), 0, "u", "p");
  EXPECT_TRUE(SignInToProvider()) << Status();
  EXPECT_EQ(connect + "User-Agent: IMAPCClient\r\n\r\n", proxy.Received(2));
  // 66 bytes of credentials: more than one line of the library's encoder.
  SetProxy(kProxyHttp, "127.0.0.1", proxy.Port(), 1, std::string(40, 'u').c_str(),
           std::string(25, 'p').c_str());
  EXPECT_TRUE(SignInToProvider()) << Status();
  EXPECT_NE(std::string::npos,
            proxy.Received(3).find("Proxy-Authorization: Basic dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1"
                                   "dXV1dXV1dXV1dTpwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBw\r\nUser-Agent"))
      << proxy.Received(3);

  SetProxy(kProxyHttp, "127.0.0.1", proxy.Port());
  const struct {
    std::string reply;
    bool opens;
    const char* status;
  } kCases[] = {
      {"HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n", true, "Connecting..."},
      {"HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n", false, "Proxy error: HTTP/1.1 403 Forbidden"},
      {"HTTP/2 200\r\n\r\n", false, "Proxy error: HTTP/2 200"},
      {"HTTP/1.1 200 OK\r\nno end of the header", false, "Could not read response from proxy"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", false,
       "Proxy response header is too long"},
  };
  for (const auto& c : kCases) {
    SetStatus("Connecting...");
    std::string script = R"({"mode": "http", "reply": ")";
    for (char ch : c.reply) script += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
    // Closed after the reply: a reply without its end must not wait for data.
    ASSERT_TRUE(proxy.SetScript(script + "\", \"close\": " + (c.opens ? "false" : "true") + "}"));
    EXPECT_EQ(c.opens, SignInToProvider()) << c.reply.substr(0, 40);
    EXPECT_EQ(c.opens ? c.status : ProxyFailure(c.status, proxy.Port()), Status()) << c.reply.substr(0, 40);
  }
}

TEST_F(MailConnectTest, MicrosocksWithAndWithoutCredentials) {
  StartProvider();
  pvtest::SocksPeer socks;
  ASSERT_TRUE(socks.Start("socksuser", "socks-secret")) << socks.Error();
  SetProxy(kProxySocks5, "127.0.0.1", socks.Port(), 1, "socksuser", "socks-secret");
  EXPECT_TRUE(SignInToProvider()) << Status();
  SetProxy(kProxySocks5, "127.0.0.1", socks.Port(), 1, "socksuser", "wrong");
  EXPECT_FALSE(SignInToProvider());
  EXPECT_EQ(ProxyFailure("SOCKS5 proxy authentication failure", socks.Port()), Status());

  pvtest::SocksPeer open;
  ASSERT_TRUE(open.Start()) << open.Error();
  SetProxy(kProxySocks5, "127.0.0.1", open.Port());
  EXPECT_TRUE(SignInToProvider());
}

TEST_F(MailConnectTest, SocksRequestAndReplies) {
  StartProvider();
  pvtest::ScriptedProxyPeer proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Error();
  ASSERT_TRUE(proxy.SetScript(R"({"mode": "socks", "method": 2})"));
  SetProxy(kProxySocks5, "127.0.0.1", proxy.Port(), 1, "usr", "pw");
  EXPECT_TRUE(SignInToProvider()) << Status();
  // The request names the target host, as the HTTP tunnel does.
  std::string port = {static_cast<char>(server_.Port() >> 8), static_cast<char>(server_.Port() & 0xff)};
  EXPECT_EQ(std::string("\x05\x02\x00\x02\x01\x03usr\x02pw\x05\x01\x00\x03\x09", 17) + "127.0.0.1" + port,
            proxy.Received(1));

  const std::string longest(255, 'x'), tooLong(256, 'x');
  const struct {
    const char* script;
    int secure;
    std::string user, password;
    bool opens;
    const char* status;
  } kCases[] = {
      // No authentication chosen although credentials are set: used as is.
      {R"({"mode": "socks", "method": 0})", 1, "usr", "pw", true, "Connecting..."},
      {R"({"mode": "socks", "method": 0, "atyp": 3})", 0, "usr", "pw", true, "Connecting..."},
      {R"({"mode": "socks", "method": 0, "atyp": 4})", 0, "usr", "pw", true, "Connecting..."},
      {R"({"mode": "socks", "reply_code": 5})", 0, "usr", "pw", false, "Connection refused"},
      {R"({"mode": "socks", "atyp": 7})", 0, "usr", "pw", false,
       "Proxy request failed: Unknown address type in connect reply."},
      {R"({"mode": "socks", "version": 4})", 0, "usr", "pw", false, "Unknow proxy protocol version"},
      {R"({"mode": "socks", "method": 255})", 1, "usr", "pw", false, "Proxy method not supported"},
      // Method 2 without having offered it.
      {R"({"mode": "socks", "method": 2})", 0, "usr", "pw", false, "Proxy method not supported"},
      {R"({"mode": "socks", "method": 2})", 1, longest, longest, true, "Connecting..."},
      {R"({"mode": "socks", "method": 2})", 1, tooLong, "pw", false, "Too long username"},
      {R"({"mode": "socks", "method": 2})", 1, "usr", tooLong, false, "Too long password"},
  };
  for (const auto& c : kCases) {
    SetStatus("Connecting...");
    ASSERT_TRUE(proxy.SetScript(c.script));
    SetProxy(kProxySocks5, "127.0.0.1", proxy.Port(), c.secure, c.user.c_str(), c.password.c_str());
    EXPECT_EQ(c.opens, SignInToProvider()) << c.script << " " << c.user.size();
    EXPECT_EQ(c.opens ? c.status : ProxyFailure(c.status, proxy.Port()), Status()) << c.script << " " << c.user.size();
  }
}

// A proxy that cannot be reached is named as the proxy, not taken for the
// mail server, whose address the library's own words would give.
TEST_F(MailConnectTest, AProxyThatCannotBeReachedIsNamed) {
  StartProvider();
  const int closed = pvtest::FreeLoopbackPort();
  ASSERT_NE(0, closed);
  for (int type : {kProxyHttp, kProxySocks5}) {
    SetStatus("Connecting...");
    SetProxy(type, "127.0.0.1", closed);
    EXPECT_FALSE(SignInToProvider());
    EXPECT_EQ(ProxyFailure("Could not connect to proxy: Connection refused", closed), Status()) << type;
    EXPECT_TRUE(log_.Has("Can't connect to 127.0.0.1," + std::to_string(closed))) << LogText();
  }
}

TEST_F(MailConnectTest, AutomaticProxyFollowsTheEnvironment) {
  StartProvider();
  pvtest::HttpProxyPeer proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Error();
  SetProxy(kProxyAuto, "", -1);
  // The lookup is asked for the mail service's host.
  koString ini;
  ASSERT_EQ(1, ConfigMgr::OpenIniInConfigDir(ini));
  ASSERT_EQ(1, IniWriteString("GENERAL", "Imap_Host", "127.0.0.1", ini.GetString()));

  setenv("http_proxy", ("http://" + proxy.Address()).c_str(), 1);
  EXPECT_TRUE(SignInToProvider()) << Status();
  std::string log = pvtest::ReadFile(proxy.Dir() + "/tinyproxy.log");
  EXPECT_NE(std::string::npos, log.find("CONNECT 127.0.0.1:" + std::to_string(server_.Port()))) << log;

  unsetenv("http_proxy");
  proxy.Stop();
  EXPECT_TRUE(SignInToProvider()) << Status();
}

long StopAwareTimeout(long, long);
koEvent* gStopEvent = nullptr;
int gRounds = 0;
// The stop comes during the third round of waiting.
long StopAwareTimeout(long, long) {
  if (++gRounds == 3) gStopEvent->Set();
  return gStopEvent->Wait(0) ? 0 : 1;
}

TEST_F(MailConnectTest, StopEventEndsAStalledReadWithinOneTimeout) {
  StartProvider();
  ASSERT_TRUE(server_.SetScript(R"({"stall_on": "SELECT"})"));
  koEvent stop;
  gStopEvent = &stop;
  gRounds = 0;
  mail_parameters(NIL, SET_READTIMEOUT, reinterpret_cast<void*>(1));
  mail_parameters(NIL, SET_TIMEOUT, reinterpret_cast<void*>(StopAwareTimeout));

  // Unstopped, the callback keeps the read waiting round after round; the
  // round that finds the stop ends it.
  MAILSTREAM* stream = Open(Mailbox(server_.Port(), kAddress, "INBOX"), "pw");
  EXPECT_EQ(nullptr, stream);
  EXPECT_EQ(3, gRounds);
  mail_parameters(NIL, SET_TIMEOUT, nullptr);
  gStopEvent = nullptr;
}

// The relay in front of Dovecot answers as the provider does: its words,
// child attributes first, and nothing the provider never sends, so the
// special folders are found by their exact attribute sequence.
TEST(XlistRelayDialect, ListLinesBecomeTheProvidersXlistLines) {
  const char* root = getenv("PV_SOURCE_DIR");
  ASSERT_NE(nullptr, root);
  const struct {
    const char* list;
    const char* xlist;
  } kCases[] = {
      {R"(* LIST (\HasNoChildren \All) "/" "[Gmail]/All Mail")", R"(* XLIST (\HasNoChildren \AllMail) "/" "[Gmail]/All Mail")"},
      {R"(* LIST (\Marked \All \HasNoChildren) "/" "[Gmail]/All Mail")",
       R"(* XLIST (\HasNoChildren \AllMail) "/" "[Gmail]/All Mail")"},
      {R"(* LIST (\UnMarked \Junk \HasNoChildren) "/" Spam)", R"(* XLIST (\HasNoChildren \Spam) "/" "Spam")"},
      {R"(* LIST (\Subscribed \Trash \HasChildren \Marked) "/" "Bin")", R"(* XLIST (\HasChildren \Trash) "/" "Bin")"},
      {R"(* LIST (\Noselect \HasChildren) "/" "[Gmail]")", R"(* XLIST (\Noselect \HasChildren) "/" "[Gmail]")"},
      {R"(* LIST (\Flagged \Sent) "/" x)", R"(* XLIST (\Starred \Sent) "/" "x")"},
  };
  std::string program = "import sys; sys.path.insert(0, '" + std::string(root) +
                        "/tests/peers'); import xlist_relay\nfor line in sys.stdin.buffer:\n"
                        "    sys.stdout.buffer.write(xlist_relay.xlist_line(line.rstrip(b'\\n') + b'\\r\\n'))\n";
  pvtest::TempDir dir;
  std::string input, expected;
  for (const auto& c : kCases) {
    input += std::string(c.list) + "\n";
    expected += std::string(c.xlist) + "\r\n";
  }
  pvtest::WriteFile(dir.File("relay_check.py"), program);
  pvtest::WriteFile(dir.File("lines"), input);
  EXPECT_EQ(expected, pvtest::CommandOutput("python3 '" + dir.File("relay_check.py") + "' < '" + dir.File("lines") +
                                            "' 2>&1"));
}

}  // namespace

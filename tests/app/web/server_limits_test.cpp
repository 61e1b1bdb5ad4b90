// The running program against clients that misbehave: silent and dripping
// connections, floods of parameters and bytes, slow readers, ports it cannot
// have, a umask that opens everything, and kills in the middle of its
// start-up.
#include <dirent.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <json.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "app/store/configmgr.h"
#include "app/store/summaryschema.h"
#include "app/web/httpservicemgr.h"
#include "core/khttpconnection.h"
#include "core/kinifile.h"
#include "core/klog.h"
#include "core/ksqlite.h"
#include "core/pathmgr.h"
#include "core/sqlitemgr.h"
#include "program_fixture.h"
#include "support/list_data.h"

namespace {

using programtest::Count;
using programtest::PostvaneTest;
using Clock = std::chrono::steady_clock;
using pvtest::WaitFor;

const char kUnknown[] = "HTTP/1.0 200 OK\r\n\r\nUnable to locate Object Factory";
const char kForbidden[] = "HTTP/1.0 403 Forbidden\r\n\r\n";
#ifdef __SANITIZE_ADDRESS__
// The sanitizer keeps freed blocks in quarantine for a while.
constexpr long kFewMegabytesKb = 32 * 1024;
#else
constexpr long kFewMegabytesKb = 4 * 1024;
#endif

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

int ThreadsOf(pid_t pid) {
  int count = 0;
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(folder.c_str());
  while (struct dirent* entry = dir != nullptr ? readdir(dir) : nullptr) count += entry->d_name[0] != '.';
  if (dir != nullptr) closedir(dir);
  return count;
}

// A "<field>: <n> kB" line of the process's status; -1 when it has none.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

long ResidentKb(pid_t pid) { return StatusKb(pid, "VmRSS"); }

// Peak resident memory since the last ResetPeak, from the kernel.
long PeakKb(pid_t pid) { return StatusKb(pid, "VmHWM"); }

void ResetPeak(pid_t pid) { pvtest::WriteFile("/proc/" + std::to_string(pid) + "/clear_refs", "5"); }

// Clients that read their answers as over a slow link: small segments and
// receive window, so that the server's write waits on each, and a little of
// each answer in turn, about 100 KB/s. Answers how many whole answers of at
// least `bytes` came.
int ReadSlowly(int port, const std::string& request, int clients, size_t bytes) {
  struct Slow {
    int fd;
    size_t got;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < clients; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int window = 4096;
    int segment = 536;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    struct sockaddr_in where = pvtest::LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&where), sizeof where) == 0 && pvtest::SendAll(fd, request)) {
      slow.push_back({fd, 0});
    } else {
      close(fd);
    }
  }
  int whole = 0;
  char buffer[2048];
  // Only a server that stopped answering meets the deadline.
  const Clock::time_point deadline = Clock::now() + std::chrono::minutes(5);
  for (size_t open = slow.size(); open > 0 && Clock::now() < deadline;) {
    for (Slow& s : slow) {
      if (s.fd < 0) continue;
      ssize_t n = recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) s.got += static_cast<size_t>(n);
      if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
      whole += n == 0 && s.got >= bytes;
      close(s.fd);
      s.fd = -1;
      --open;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (Slow& s : slow)
    if (s.fd >= 0) close(s.fd);
  return whole;
}

// True when the server closed fd: a receive sees the end (or a reset)
// within ms.
bool ClosedBy(int fd, int ms) {
  struct timeval limit = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  ssize_t n = recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class ServerLimits : public PostvaneTest {
 protected:
  void SetUp() override {
    PostvaneTest::SetUp();
    // A thousand clients and as many server handles, however low the soft
    // limit of the shell that runs the tests.
    struct rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
      files.rlim_cur = 4096;
      setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 4096) GTEST_SKIP() << "needs 4096 file handles";
  }
  std::string ErrorFile() const { return home_.path() + "/stderr.txt"; }
  std::string Errors() const { return pvtest::ReadFile(ErrorFile()); }
  std::string Request(const std::string& text, bool asNobody = false) {
    return pvtest::Exchange(port_, text, asNobody);
  }
  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  size_t Records() { return Count(Log(), "\n"); }
  void WriteIniPort(const std::string& value) {
    pvtest::WriteFile(data_dir_ + "/postvane.ini", "[GENERAL]\nPort=" + value + "\n");
  }
  // A summary database of 1,200 files shown 600 a page, so that the file
  // list answers about 270 KB; the accounts' servers refuse at once.
  void FillForTheFileList() {
    std::filesystem::create_directories(data_dir_ + "/data");
    {
      koSQLite db;
      ASSERT_EQ(1, SQLiteMgr::OpenAndInitialize(&db, SQLiteMgr::kSummaryDatabase));
      ASSERT_EQ(1, CreateSummarySchema(&db));
    }
    int ids[2] = {0, 0};
    ConfigMgr config;
    for (int i = 0; i < 2; ++i) {
      AccountInfo account;
      account.email.SetAs(pvtest::kAccounts[i]);
      ASSERT_EQ(1, config.AddAccount(account));
      ids[i] = account.id;
    }
    koString attachments;
    PathMgr::GetAttachmentsDir(attachments);
    const pvtest::ListSizes sizes{6000, 1200, 300, 600, 4};
    ASSERT_TRUE(pvtest::Generate(data_dir_ + "/data/postvane.summary", attachments.GetString(), ids, sizes));
    koSQLite db;
    ASSERT_EQ(1, SQLiteMgr::OpenAndInitialize(&db, SQLiteMgr::kSummaryDatabase));
    ASSERT_EQ(1, SQLiteMgr::ExecuteQuery(
                     &db, "INSERT OR REPLACE INTO preferences ([name], [value]) VALUES ('files_perpage', '600')"));
    const std::string ini = data_dir_ + "/postvane.ini";
    ASSERT_EQ(1, IniWriteString("GENERAL", "Imap_Host", "127.0.0.1", ini.c_str()));
    ASSERT_EQ(1, IniWriteString("GENERAL", "Imap_Port", "1", ini.c_str()));
    for (const char* key : {"Contacts_Login_Host", "Contacts_Feed_Host"})
      ASSERT_EQ(1, IniWriteString("GENERAL", key, "127.0.0.1:1", ini.c_str()));
  }
  // The port in the address that the program printed; 0 until it did.
  int PrintedPort() {
    std::smatch match;
    std::string text = Errors();
    return std::regex_search(text, match, std::regex("open http://127\\.0\\.0\\.1:([0-9]+)/index\\.html"))
               ? std::stoi(match[1])
               : 0;
  }
};

TEST_F(ServerLimits, SilentConnectionsNeitherHoldThreadsNorDelayOthers) {
  pvtest::Spawned program({Program()});
  ASSERT_TRUE(WaitFor([&] { return Serving(); })) << Log();
  const int threads = ThreadsOf(program.pid());

  std::vector<int> silent;
  Clock::time_point opened = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    int fd = pvtest::ConnectLoopback(port_);
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  // A page every 50 ms until the silent ones are due to be closed.
  std::vector<long> latencies;
  int most = 0;
  while (ElapsedMs(opened) < 10500) {
    Clock::time_point asked = Clock::now();
    ASSERT_TRUE(Serving()) << "request " << latencies.size();
    latencies.push_back(ElapsedMs(asked));
    most = std::max(most, ThreadsOf(program.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(latencies.begin(), latencies.end());
  long p99 = latencies[latencies.size() * 99 / 100];
  RecordProperty("normal_client_p99_ms", static_cast<int>(p99));
  std::cout << "normal client: " << latencies.size() << " requests, p50 "
            << latencies[latencies.size() / 2] << " ms, p99 " << p99 << " ms; threads "
            << threads << " at start, at most " << most << "\n";
  EXPECT_LE(most, threads + HttpServiceMgr::kMaxConnectionThreads + 4);

  for (int fd : silent) {
    EXPECT_TRUE(ClosedBy(fd, 30000));
    close(fd);
  }
  EXPECT_TRUE(WaitFor([&] { return ThreadsOf(program.pid()) <= threads + 2; }, 30000))
      << ThreadsOf(program.pid()) << ", was " << threads;
  TerminateInOrder(program);
}

TEST_F(ServerLimits, DrippingHeadsAreClosedWhenTheirTimeIsUp) {
  pvtest::Spawned program({Program()});
  ASSERT_TRUE(WaitFor([&] { return Serving(); })) << Log();
  const int threads = ThreadsOf(program.pid());
  std::vector<int> drips;
  Clock::time_point opened = Clock::now();
  for (int i = 0; i < 300; ++i) {
    int fd = pvtest::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pvtest::SendAll(fd, "GET /?_object=NoSuch HTTP/1.1\r\n" + Host()));
    drips.push_back(fd);
  }
  // A header line every 5 s keeps each one busy, but not alive. The
  // program may still be starting threads of its own when the count is
  // taken; a thread per connection would be hundreds.
  constexpr int kOwnThreadsStillStarting = 16;
  for (int round = 1; round <= 2; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5000 * round - ElapsedMs(opened)));
    for (int fd : drips) pvtest::SendAll(fd, "X-Drip: " + std::to_string(round) + "\r\n");
    EXPECT_LE(ThreadsOf(program.pid()), threads + kOwnThreadsStillStarting);
  }
  // Closed once their 10 s are up, not before; the deadline is only for a
  // loaded machine.
  for (int fd : drips) {
    EXPECT_TRUE(ClosedBy(fd, 100000 - static_cast<int>(ElapsedMs(opened))));
    close(fd);
  }
  EXPECT_GE(ElapsedMs(opened), 9000);
  EXPECT_TRUE(Serving());
  TerminateInOrder(program);
}

TEST_F(ServerLimits, FloodsCostAFewRecordsAndLittleMemory) {
  pvtest::Spawned program({Program()});
  ASSERT_TRUE(WaitFor([&] { return Serving(); })) << Log();
  const pid_t pid = program.pid();

  std::string repeated;
  for (int i = 0; i < 600000; ++i) repeated += "a=1&";
  auto formPost = [&](const std::string& extra) {
    return "POST /?_object=NoSuch HTTP/1.1\r\n" + Host() + extra +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(repeated.size()) + "\r\n\r\n" + repeated;
  };
  // Refused from the head: the body is neither read nor parsed.
  size_t before = Records();
  std::string refused = Request(formPost("Origin: http://evil.example\r\n"));
  EXPECT_TRUE(refused.empty() || refused == kForbidden) << refused.substr(0, 80);
  EXPECT_LE(Records(), before + 2);
  EXPECT_NE(std::string::npos, Log().find("Request refused: foreign Origin http://evil.example"));
  if (geteuid() == 0) {
    before = Records();
    std::string across = Request(formPost(""), true);
    EXPECT_TRUE(across.empty() || across.find("HTTP/1.1 200 OK\r\nCache-Control: no-cache") == 0);
    EXPECT_LE(Records(), before + 2);
  }
  // Allowed, the fields past what a request may have cost one record.
  before = Records();
  EXPECT_EQ(kUnknown, Request(formPost("")));
  // One record for the flood; the program may write one of its own meanwhile.
  EXPECT_LE(Records(), before + 2);
  EXPECT_EQ(1u, Count(Log(), "Request parameters dropped"));
  EXPECT_NE(std::string::npos, Log().find("Request parameters dropped: 590001 beyond")) << Log();

  // A body at the limit is answered (bench/limits_bench.sh times it); past it, 413.
  std::string body(koHttpConnection::kMaxBodyLength, 'b');
  EXPECT_EQ(kUnknown, Request("POST /?_object=NoSuch HTTP/1.1\r\n" + Host() +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ("HTTP/1.0 413 Payload Too Large\r\n\r\n",
            Request("POST /?_object=NoSuch HTTP/1.1\r\n" + Host() + "Content-Length: " +
                    std::to_string(koHttpConnection::kMaxBodyLength + 1) + "\r\n\r\n"));

  // A head of 1 MB is refused while it grows; the process barely grows.
  long resident = ResidentKb(pid);
  std::string huge = "GET / HTTP/1.1\r\n" + Host() + "X-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    std::string answer = Request(huge);
    EXPECT_TRUE(answer.empty() || answer == "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n");
  }
  EXPECT_LT(ResidentKb(pid) - resident, kFewMegabytesKb) << "kB, from " << resident;
  EXPECT_TRUE(Serving());
  TerminateInOrder(program);
}

// Another user's requests for the one-pixel image with 16 MB bodies cost
// nothing, and the owner's largest form costs a few times its size while it
// is served and is given back afterwards.
TEST_F(ServerLimits, BigRequestsCostBoundedMemoryThatIsGivenBack) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory in quarantine";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  pvtest::Spawned program({Program()});
  ASSERT_TRUE(WaitFor([&] { return Serving(); })) << Log();
  const pid_t pid = program.pid();
  // The caches of a first page, answer and thread are part of idle.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Serving());
  EXPECT_EQ(kUnknown, Request("GET /?_object=NoSuch HTTP/1.1\r\n" + Host() + "\r\n"));
  const long idle = ResidentKb(pid);
  const long kBoundKb = 20 * 1024;

  // Sampled while the attack runs.
  std::atomic<bool> attacking{true};
  std::atomic<long> most{0};
  std::thread sampler([&] {
    while (attacking) {
      long now = ResidentKb(pid);
      if (now > most) most = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::string fields;
  while (fields.size() < static_cast<size_t>(koHttpConnection::kMaxBodyLength) - 4) fields += "a=1&";
  const std::string pixel = "GET /pv-one-pixel.png HTTP/1.1\r\n" + Host() +
                            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(fields.size()) + "\r\n\r\n" + fields;
  std::vector<std::thread> others;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&] {
      std::string answer = Request(pixel, true);
      answered += answer.compare(0, 17, "HTTP/1.1 200 OK\r\n") == 0;
    });
  }
  for (std::thread& t : others) t.join();
  attacking = false;
  sampler.join();
  const long pixelPeak = most;
  const long pixelAfter = ResidentKb(pid);
  std::cout << "four 16 MB pixel requests of another user: " << answered << " answered; resident " << idle
            << " kB idle, at most " << pixelPeak << " kB, " << pixelAfter << " kB after\n";
  EXPECT_LT(pixelPeak - idle, kBoundKb);
  EXPECT_LT(pixelAfter - idle, kBoundKb);
  EXPECT_NE(std::string::npos, Log().find("Warning: Request across session"));
  EXPECT_EQ(0u, Count(Log(), "Request parameters dropped"));

  // The owner's 16 MB form of 3.4 million fields; the peak is the kernel's
  // high-water mark, reset first.
  EXPECT_GT(fields.size() / 4, 3400000u);
  ResetPeak(pid);
  const std::string form = "POST /?_object=NoSuch HTTP/1.1\r\n" + Host() +
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(fields.size()) + "\r\n\r\n" + fields;
  // Three times: the allocator must not keep one's memory for the next.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kUnknown, Request(form)) << i;
  const long peak = PeakKb(pid);
  // Given back as the request ends; the wait is only for a loaded machine.
  bool back = WaitFor([&] { return ResidentKb(pid) - idle < kBoundKb; }, 10000);
  std::cout << "the owner's 16 MB form of " << fields.size() / 4 << " fields: resident at most " << peak
            << " kB, " << ResidentKb(pid) << " kB after\n";
  EXPECT_LT(peak, 200 * 1024);
  EXPECT_TRUE(back) << ResidentKb(pid) << " kB, idle " << idle;
  EXPECT_NE(std::string::npos, Log().find("Request parameters dropped: ")) << Log();
  TerminateInOrder(program);
}

// A burst of requests costs memory while it runs that is given back once it
// is over. 300 slow readers of a large file list hold every connection
// thread in its write meanwhile: without a bound, each thread's allocator
// arena kept a few megabytes of it for good. Some stays with the waiting
// connection threads (their caches and stacks) until they end.
TEST_F(ServerLimits, SlowListReadersGiveTheirMemoryBack) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory in quarantine";
#endif
  FillForTheFileList();
  if (HasFatalFailure()) return;
  pvtest::Spawned program({Program()});
  ASSERT_TRUE(WaitFor([&] { return Serving(); })) << Log();
  const pid_t pid = program.pid();
  const std::string list = "GET /?_object=ShowAll&_action=DataLoad&pageNo=1&size=medium HTTP/1.0\r\n" + Host() + "\r\n";
  const size_t kListBytes = 200 * 1024;
  // The first list draws the page's pictures; the caches it fills are part of idle.
  for (int i = 0; i < 4; ++i) ASSERT_GT(Request(list).size(), kListBytes) << i;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle = ResidentKb(pid);
  ResetPeak(pid);
  EXPECT_EQ(300, ReadSlowly(port_, list, 300, kListBytes));
  const long peak = PeakKb(pid);
  const long ended = ResidentKb(pid);
  // The program looks at its heap every second, and the waiting threads end
  // after kThreadWaitMs; the margin is only for a loaded machine.
  const bool back =
      WaitFor([&] { return ResidentKb(pid) - idle < 20 * 1024; }, HttpServiceMgr::kThreadWaitMs + 30000);
  std::cout << "300 slow readers: resident " << idle << " kB idle, at most " << peak << " kB, " << ended
            << " kB as they ended, " << ResidentKb(pid) << " kB after\n";
  EXPECT_TRUE(back) << ResidentKb(pid) << " kB, idle " << idle;
  TerminateInOrder(program);
}

// 100,000 refused requests, half of them another user's and half of a
// foreign page, grow the log by records of their causes, one a second.
TEST_F(ServerLimits, AFloodOfRefusedRequestsBarelyGrowsTheLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  pvtest::Spawned program({Program()});
  ASSERT_TRUE(WaitFor([&] { return Serving(); })) << Log();
  const size_t before = Log().size();
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      const bool asNobody = t % 2 == 0;
      const std::string request = "GET /?_object=ConnectionMgr&_action=List HTTP/1.1\r\n" + Host() +
                                  (asNobody ? "" : "Origin: http://evil.example\r\n") + "\r\n";
      for (int i = 0; i < 12500; ++i) {
        std::string answer = Request(request, asNobody);
        answered += answer == kForbidden || answer.compare(0, 17, "HTTP/1.1 200 OK\r\n") == 0;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  // A record of our own after them lets the last counts out.
  TerminateInOrder(program);
  std::string log = Log();
  size_t grown = log.size() - before;
  size_t folded = 0;
  std::regex count(": ([0-9]+) more such records folded");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), count); it != std::sregex_iterator(); ++it)
    folded += std::stoul((*it)[1]);
  size_t written = Count(log, "ErrMsg:Warning: Request across session\n") +
                   Count(log, "ErrMsg:Request refused: foreign Origin http://evil.example,");
  std::cout << "100,000 refused requests (" << answered << " answered): the log grew by " << grown << " bytes, "
            << written << " records written, " << folded << " folded\n";
  EXPECT_EQ(100000, answered);
  EXPECT_LT(grown, 1024u * 1024u);
  EXPECT_LE(log.size(), koLog::kDefaultSizeLimit);
  // Every refusal is in the log, written or counted.
  EXPECT_EQ(100000u, written + folded) << log.substr(0, 3000);
}

// Heads that the browser never sends but other local programs can: each
// is refused before any check or handler sees it, as is another extension.
TEST_F(ServerLimits, HeadsThatReadTwoWaysAndOtherExtensionsAreRefused) {
  pvtest::Spawned program({Program()});
  ASSERT_TRUE(WaitFor([&] { return Serving(); })) << Log();
  const std::string list = "GET /?_object=ConnectionMgr&_action=List HTTP/1.1\r\n";
  const std::string kBad = "HTTP/1.0 400 Bad Request\r\n\r\n";
  const struct {
    const char* what;
    std::string request;
    std::string answer;
  } kCases[] = {
      {"bare line feeds", "GET /?_object=ConnectionMgr&_action=List HTTP/1.1\nHost: evil.example\n"
                          "Origin: http://evil.example\n\n", kBad},
      {"a zero byte before the Origin line", list + Host() + std::string("\0", 1) + "Origin: http://evil.example\r\n\r\n",
       kBad},
      {"two Host lines, ours first", list + Host() + "Host: evil.example\r\n\r\n", kBad},
      {"Sec-Fetch-Site twice", list + Host() + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n\r\n",
       kBad},
      {"another extension", list + Host() + "Origin: evil-extension://abc\r\n\r\n", kForbidden},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.answer, Request(c.request)) << c.what;
  // Ours still is ours.
  std::string own = Request(list + Host() + "Origin: chrome-extension://hdlheflidpohcjiefeogmcljhkkndkge\r\n\r\n");
  EXPECT_EQ(9u, own.find("200 OK\r\n")) << own;
  TerminateInOrder(program);
}

// Search texts the full-text engine cannot read, and bytes that are no
// UTF-8, answer a whole envelope of valid JSON in both lists.
TEST_F(ServerLimits, EverySearchAnswersStrictJson) {
  pvtest::Spawned program({Program()});
  ASSERT_TRUE(WaitFor([&] { return Serving(); })) << Log();
  for (const char* search : {"a%20OR", "%22", "NEAR", "%FF%FE", "%FF%FE%C3"}) {
    for (const char* action : {"DataLoad", "ContactLoad"}) {
      std::string answer = Request(std::string("GET /?_object=ShowAll&_action=") + action + "&pageNo=1&search=" +
                                   search + " HTTP/1.1\r\n" + Host() + "\r\n");
      size_t end = answer.find("\r\n\r\n");
      std::string body = end == std::string::npos ? "" : answer.substr(end + 4);
      json_tokener* tokener = json_tokener_new();
      json_tokener_set_flags(tokener, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
      json_object* root = json_tokener_parse_ex(tokener, body.c_str(), static_cast<int>(body.size()));
      bool whole = json_tokener_get_error(tokener) == json_tokener_success &&
                   json_tokener_get_parse_end(tokener) == body.size();
      json_object* total = nullptr;
      EXPECT_TRUE(whole && json_object_object_get_ex(root, "totalRows", &total)) << action << " " << search << ": "
                                                                                  << answer;
      json_object_put(root);
      json_tokener_free(tokener);
    }
  }
  TerminateInOrder(program);
}

TEST_F(ServerLimits, PortsNoSocketCanHaveStartAtTheDefault) {
  // A number that would wrap to port 1, and one with more behind it.
  const int free = port_;
  const std::string cut = std::to_string(free) + "x";
  for (const std::string& value : {std::string("99999"), std::string("0"), std::string("-5"),
                                  std::string("4294967297"), cut}) {
    WriteIniPort(value);
    unlink(ErrorFile().c_str());
    pvtest::Spawned program({Program()}, ErrorFile());
    ASSERT_TRUE(WaitFor([&] { return PrintedPort() > 0; })) << value << "\n" << Errors();
    int port = PrintedPort();
    EXPECT_GE(port, HttpServiceMgr::kDefaultPort) << value;
    EXPECT_NE(port, free) << value;
    EXPECT_EQ(port, IniReadInt("GENERAL", "Port", -1, (data_dir_ + "/postvane.ini").c_str())) << value;
    port_ = port;
    EXPECT_TRUE(Serving()) << value;
    TerminateInOrder(program);
  }
}

TEST_F(ServerLimits, WithoutAPortTheProgramSaysSo) {
  // 64999 is the last port tried; holding it leaves none.
  int held = pvtest::BindLoopback(64999, 4);
  if (held < 0) GTEST_SKIP() << "port 64999 is in use here";
  WriteIniPort("64999");
  pvtest::Spawned probe({Probe()}, ErrorFile());
  ASSERT_TRUE(probe.Started());
  ASSERT_TRUE(WaitFor([&] { return Errors().find("could not listen") != std::string::npos; }))
      << Errors();
  EXPECT_EQ("tooltip Postvane: not serving its pages, no port was free", probe.Ask("tooltip"));
  EXPECT_EQ(std::string::npos, Errors().find("open http")) << Errors();
  EXPECT_NE(std::string::npos, Log().find("Failed to BindAndListen"));
  EXPECT_EQ(0, kill(probe.pid(), SIGTERM));
  EXPECT_EQ(0, probe.WaitExit(3000));
  close(held);
}

TEST_F(ServerLimits, FilesWithMailAndSecretsAreTheOwnersOnly) {
  // An open umask, and a data directory left readable by an older version.
  mode_t umasked = umask(0);
  chmod(data_dir_.c_str(), 0755);
  pvtest::Spawned program({Program()});
  umask(umasked);
  ASSERT_TRUE(WaitFor([&] { return Serving(); })) << Log();
  const std::pair<std::string, unsigned> kModes[] = {
      {data_dir_, 0700}, {data_dir_ + "/data", 0700},
      {data_dir_ + "/postvane.log", 0600}, {data_dir_ + "/data/postvane.summary", 0600}};
  for (const auto& [path, mode] : kModes) {
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    EXPECT_EQ(mode, st.st_mode & 0777) << path;
  }
  EXPECT_NE(std::string::npos, Log().find("open to other users"));
  TerminateInOrder(program);
}

TEST_F(ServerLimits, KillsDuringStartUpLeaveWholeIniFilesOnly) {
  const std::string low = home_.path() + "/.local/state/Brantlow/Postvane";
  // Temporary files beside the copies, but those of a running writer.
  auto temporaries = [&](pid_t running) {
    int count = 0;
    const std::string mine = ".ini." + std::to_string(running) + ".";
    for (const std::string& folder : {data_dir_, low}) {
      std::error_code ignored;
      for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        count += entry.path().extension() == ".tmp" &&
                 entry.path().filename().string().find(mine) == std::string::npos;
      }
    }
    return count;
  };
  // An ini copy is absent or whole: a section and a port line, ended.
  auto whole = [](const std::string& path) {
    if (!std::filesystem::exists(path)) return true;
    std::string text = pvtest::ReadFile(path);
    return std::regex_search(text, std::regex("^\\[GENERAL\\]\n(.*\n)*Port=[0-9]+(\n|$)"));
  };
  std::mt19937 random(20261209);
  int leftovers = 0;
  for (int run = 0; run < 50; ++run) {
    // Every other run starts without the copies, so that start-up makes them.
    if (run % 2 == 0) {
      unlink((low + "/postvane.ini").c_str());
      WriteIniPort(std::to_string(port_));
    }
    pvtest::Spawned program({Program()});
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
    kill(program.pid(), SIGKILL);
    program.WaitExit(3000);
    EXPECT_TRUE(whole(data_dir_ + "/postvane.ini")) << run;
    EXPECT_TRUE(whole(low + "/postvane.ini")) << run;
    leftovers += temporaries(0);
  }
  std::cout << "temporary files seen after kills: " << leftovers << "\n";
  // The next start removes what the killed ones left.
  pvtest::Spawned program({Program()});
  ASSERT_TRUE(WaitFor([&] { return Serving(); })) << Log();
  EXPECT_EQ(0, temporaries(program.pid()));
  TerminateInOrder(program);
}

}  // namespace

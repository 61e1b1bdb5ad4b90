// Desktop actions through recording stubs first on PATH: exact arguments
// without a shell, no zombies, a clean signal state in the started program,
// the bus hook with its fallbacks, and the MIME-default lookup.
#include "platform/desktop/desktop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/stubs.h"

namespace {

// Members are built in declaration order: the private home first, so the stubs folder can lie
// inside it, and dir_ last, since it refers to the folder stubs_ owns.
class DesktopTest : public ::testing::Test {
 protected:
  // The bus hook is cleared before and after every test, so a fake bus installed by one test never
  // reaches another.
  void SetUp() override { koSetDesktopBus(nullptr); }
  void TearDown() override { koSetDesktopBus(nullptr); }

  PrivateHome home_;
  // These variables start unset, so the clipboard, elevated start and default lookup take their
  // plain paths unless a test sets them.
  ScopedEnv env_{{"WAYLAND_DISPLAY", nullptr}, {"PV_RUNAS", nullptr}, {"PV_STUB_DEFAULT", nullptr}};
  pvtest::StubPath stubs_{home_.path() + "/stubs"};
  const std::string& dir_ = stubs_.folder();
};

TEST_F(DesktopTest, StartsDetachedWithExactArgumentsAndLeavesNoChild) {
  stubs_.Add("recorder");
  // Each argument holds a blank, shell syntax or nothing at all; the log shows each one bracketed
  // exactly, which only holds if no shell split or ran them.
  const char* argv[] = {"recorder", "a b", "$(touch x)", "';|&", "", nullptr};
  int err = -1;
  ASSERT_EQ(1, koStartDetached(argv, nullptr, &err));
  EXPECT_EQ(0, err);
  // Five log lines: the program's name, then one bracketed line per argument.
  EXPECT_EQ("recorder\n[a b]\n[$(touch x)]\n[';|&]\n[]\n", stubs_.WaitForLog(5));
  // Not our child: nothing to reap, so nothing can become a zombie of ours.
  errno = 0;
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);

  const char* missing[] = {"no-such-program-here", nullptr};
  // A program absent from PATH is reported as 0, with ENOENT through err.
  EXPECT_EQ(0, koStartDetached(missing, nullptr, &err));
  EXPECT_EQ(ENOENT, err);
}

TEST_F(DesktopTest, StartedProgramHasNoBlockedOrIgnoredSignals) {
  // grep looks at its own state, which exec kept from what we gave the stub.
  stubs_.Add("sigstate", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status >> \"$PV_STUB_LOG\"\n");
  // SIGPIPE is ignored and SIGTERM and SIGINT are blocked in the test process, which a started
  // program would keep through exec unless koStartDetached resets them.
  struct sigaction ignore = {}, old_pipe = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  const char* argv[] = {"sigstate", nullptr};
  int started = koStartDetached(argv, nullptr, nullptr);
  // Both are restored straight after the call, so the rest of the test run is not left with them.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_EQ(1, started);
  std::string log = stubs_.WaitForLog(3);
  // Only the classic signals count: glibc keeps 32 and 33 for itself, and
  // whatever started the test may have left those ignored.
  auto mask = [&log](const char* field) {
    size_t at = log.find(field);
    // A missing field gives all ones, so it fails both checks instead of passing. The values are
    // hex with signal n at bit n-1: SIGINT and SIGTERM left blocked would read 0x4002 (bits 1 and
    // 14).
    return at == std::string::npos ? ~0ull : std::stoull(log.substr(at + strlen(field)), nullptr, 16);
  };
  const unsigned long long classic = 0x7fffffffull;  // signals 1 to 31
  EXPECT_EQ(0ull, mask("SigBlk:\t") & classic) << log;
  EXPECT_EQ(0ull, mask("SigIgn:\t") & classic) << log;
}

// Plain globals, because koDesktopBus takes function pointers that cannot capture; the test clears
// them before use.
std::vector<std::string> bus_calls;
int bus_answer = 1;
int FakeShowItems(const char* uri) {
  bus_calls.push_back(std::string("show ") + uri);
  return bus_answer;
}
int FakeOpenWith(const char* path) {
  bus_calls.push_back(std::string("with ") + path);
  return bus_answer;
}
int FakeHasOpenWith() { return bus_answer; }

TEST_F(DesktopTest, BusServicesComeFirstWhenInstalled) {
  stubs_.Add("xdg-open");
  EXPECT_EQ(0, koDesktopHasOpenWith()) << "no bus, no chooser";
  // Static, so the pointer handed to koSetDesktopBus stays valid until TearDown clears the hook.
  static const koDesktopBus bus = {FakeShowItems, FakeOpenWith, FakeHasOpenWith};
  koSetDesktopBus(&bus);
  bus_calls.clear();
  bus_answer = 1;
  // Showing an item sends a file URI: the blank, '#', '?' and '%' are percent-encoded, and the two
  // UTF-8 bytes of é become %C3%A9. Open-with gets the plain path.
  EXPECT_EQ(1, koDesktopShowItem("/home/u/a b/\xC3\xA9#?%.pdf", nullptr));
  EXPECT_EQ(1, koDesktopOpenWith("/home/u/a.pdf", nullptr));
  EXPECT_EQ((std::vector<std::string>{"show file:///home/u/a%20b/%C3%A9%23%3F%25.pdf",
                                      "with /home/u/a.pdf"}),
            bus_calls);
  // A service that refuses: the xdg-open fallback runs.
  EXPECT_EQ(1, koDesktopHasOpenWith());
  // With the service answering 0, showing the item falls back to xdg-open on its folder: "/home/u"
  // for "/home/u/a.pdf".
  bus_answer = 0;
  EXPECT_EQ(0, koDesktopHasOpenWith());
  EXPECT_EQ(1, koDesktopShowItem("/home/u/a.pdf", nullptr));
  EXPECT_EQ("xdg-open\n[/home/u]\n", stubs_.WaitForLog(2));
}

TEST_F(DesktopTest, ClipboardGoesToWlCopyOnWaylandElseXclip) {
  // The stub writes its standard input as in[...], so the log shows the text arrived on stdin and
  // not as an argument.
  const char kReadInput[] = "printf 'in[%s]\\n' \"$(cat)\" >> \"$PV_STUB_LOG\"\n";
  stubs_.Add("wl-copy", kReadInput);
  stubs_.Add("xclip", kReadInput);
  env_.Set("WAYLAND_DISPLAY", "wayland-0");
  ASSERT_EQ(1, koDesktopCopyText("/home/u/a b.pdf", nullptr));
  EXPECT_EQ("wl-copy\nin[/home/u/a b.pdf]\n", stubs_.WaitForLog(2));
  env_.Set("WAYLAND_DISPLAY", nullptr);
  ASSERT_EQ(1, koDesktopCopyText("/x", nullptr));
  // The log keeps growing: the six lines are wl-copy's two, then xclip with its two arguments and
  // its input.
  EXPECT_EQ("wl-copy\nin[/home/u/a b.pdf]\nxclip\n[-selection]\n[clipboard]\nin[/x]\n",
            stubs_.WaitForLog(6));
  // Without xclip, wl-copy is still tried; without either, nothing runs.
  unlink((dir_ + "/xclip").c_str());
  koString found;
  // A real xclip elsewhere on PATH would run instead, so the rest cannot be checked here.
  if (koFindProgram("xclip", found)) GTEST_SKIP() << "xclip installed on this machine";
  ASSERT_EQ(1, koDesktopCopyText("/y", nullptr));
  // Eight lines: the earlier six plus wl-copy being tried for "/y".
  stubs_.WaitForLog(8);
  unlink((dir_ + "/wl-copy").c_str());
  if (koFindProgram("wl-copy", found)) GTEST_SKIP() << "wl-copy installed on this machine";
  int err = 0;
  EXPECT_EQ(0, koDesktopCopyText("/z", &err));
  EXPECT_EQ(ENOENT, err);
}

TEST_F(DesktopTest, ElevatedStartGoesThroughTheWrapper) {
  stubs_.Add("runas");
  stubs_.Add("register");
  // PV_RUNAS names the wrapper; the log shows it got the program's full path first, then the
  // program's arguments.
  env_.Set("PV_RUNAS", "runas");
  std::string program = dir_ + "/register";
  const char* argv[] = {program.c_str(), "/s", "/u", "/x/IEPostvane.dll", nullptr};
  ASSERT_EQ(1, koStartElevated(argv, nullptr));
  EXPECT_EQ("runas\n[" + program + "]\n[/s]\n[/u]\n[/x/IEPostvane.dll]\n", stubs_.WaitForLog(5));
  int err = 0;
  std::string missing = dir_ + "/no-register";
  const char* absent[] = {missing.c_str(), nullptr};
  EXPECT_EQ(0, koStartElevated(absent, &err));
  EXPECT_EQ(ENOENT, err);
  // A program given without a path is refused.
  const char* relative[] = {"register", nullptr};
  EXPECT_EQ(0, koStartElevated(relative, &err));
}

TEST_F(DesktopTest, RunForOutputReadsAndBoundsTheWait) {
  stubs_.Script("says", "#!/bin/sh\necho \"hello $1\"\n");
  stubs_.Script("hangs", "#!/bin/sh\nexec sleep 30\n");
  stubs_.Script("fails", "#!/bin/sh\necho partial\nexit 3\n");
  koString out;
  const char* says[] = {"says", "there", nullptr};
  ASSERT_EQ(1, koRunForOutput(says, 5000, out, nullptr));
  EXPECT_STREQ("hello there\n", out.GetString());
  const char* fails[] = {"fails", nullptr};
  // A non-zero exit status fails even though output was written.
  EXPECT_EQ(0, koRunForOutput(fails, 5000, out, nullptr));
  auto start = std::chrono::steady_clock::now();
  const char* hangs[] = {"hangs", nullptr};
  int err = 0;
  // The stub would sleep 30 s. The 200 ms bound gives ETIMEDOUT, the five-second check shows the
  // wait did not run on, and ECHILD below shows the killed program was reaped.
  EXPECT_EQ(0, koRunForOutput(hangs, 200, out, &err));
  EXPECT_EQ(ETIMEDOUT, err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));  // the killed one was reaped
}

TEST_F(DesktopTest, DefaultApplicationFromTheMimeDefaults) {
  // The stub answers "filetype" with application/pdf and "default" with PV_STUB_DEFAULT, so the
  // lookup takes two calls: the file's type, then that type's default.
  stubs_.Add("xdg-mime",
             "case \"$2\" in filetype) echo 'application/pdf' ;;"
             " default) [ -n \"$PV_STUB_DEFAULT\" ] && echo \"$PV_STUB_DEFAULT\" ;; esac\nexit 0\n");
  env_.Set("PV_STUB_DEFAULT", "viewer.desktop;other.desktop");
  koString id;
  ASSERT_EQ(1, koQueryDefaultApp("/home/u/a b.pdf", id, nullptr));
  // Of the ';'-separated list, only the first entry is returned.
  EXPECT_STREQ("viewer.desktop", id.GetString());
  EXPECT_EQ(
      "xdg-mime\n[query]\n[filetype]\n[/home/u/a b.pdf]\n"
      "xdg-mime\n[query]\n[default]\n[application/pdf]\n",
      stubs_.Log());
  env_.Set("PV_STUB_DEFAULT", nullptr);
  // When the stub prints no default, the lookup fails even though it exits 0.
  EXPECT_EQ(0, koQueryDefaultApp("/home/u/a b.pdf", id, nullptr));

  // The entry is read from the user's applications folder first.
  std::string apps = home_.path() + "/.local/share/applications";
  std::filesystem::create_directories(apps);
  // The Exec of the action group that comes before [Desktop Entry] must be ignored. The entry's
  // Exec has blanks around '=' and a \s escape, which reads as a blank.
  pvtest::WriteFile(apps + "/viewer.desktop",
                    "[Desktop Action new]\nExec=wrong\n"
                    "[Desktop Entry]\nName=Viewer\nExec = viewer --page\\s1 %U\nType=Application\n");
  koString exec;
  ASSERT_EQ(1, koReadDesktopExec("viewer.desktop", exec));
  EXPECT_STREQ("viewer --page 1 %U", exec.GetString());
  EXPECT_EQ(0, koReadDesktopExec("missing.desktop", exec));
  // A name holding ".." is refused.
  EXPECT_EQ(0, koReadDesktopExec("../viewer.desktop", exec));
}

TEST(ExpandExecTest, FieldCodesAndQuoting) {
  struct Case {
    const char* exec;
    std::vector<std::string> argv;  // empty: refused
  };
  // Each case expands with the path "/p q". %f, %u, %U and %F become the path as one argument,
  // even inside a word. %i, %c and %k are dropped, and %% gives '%'. A code inside quotes stays as
  // written, so the path is then added last.
  const Case cases[] = {
      {"viewer %f", {"viewer", "/p q"}},
      {"viewer --new %U", {"viewer", "--new", "/p q"}},
      {"viewer --file=%u", {"viewer", "--file=/p q"}},
      {"viewer", {"viewer", "/p q"}},  // no file code: the path goes last
      {"viewer %i %c %k %F", {"viewer", "/p q"}},
      {"viewer 100%% %f", {"viewer", "100%", "/p q"}},
      {"\"/opt/my app/viewer\" \"\" %f", {"/opt/my app/viewer", "", "/p q"}},
      {"sh -c \"echo \\\"%f\\\" \\$HOME\"", {"sh", "-c", "echo \"%f\" $HOME", "/p q"}},
      {"  viewer   %f  ", {"viewer", "/p q"}},
      {"viewer \"unclosed %f", {}},
      {"", {}},
      {"%i", {}},
  };
  for (const Case& c : cases) {
    std::vector<koString> argv;
    int ok = koExpandExec(c.exec, "/p q", argv);
    EXPECT_EQ(c.argv.empty() ? 0 : 1, ok) << c.exec;
    // argv is compared for refused cases too, so a refusal must leave it empty.
    std::vector<std::string> got;
    for (const koString& a : argv) got.push_back(a.GetString());
    EXPECT_EQ(c.argv, got) << c.exec;
  }
}

}  // namespace

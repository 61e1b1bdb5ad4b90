/*
 * Tests of the INI helpers against a real file in a fresh temporary folder, with the log captured
 * to a second file in that folder. The fixture reads with the default "DEF", so an absent key can
 * be told from an empty value, and it counts folder entries apart from the log to show that no
 * temporary file is left behind. The tests cover how reading parses a file and how writing
 * preserves or normalises it. They also cover which writes are refused, how a file is replaced
 * through links, and what concurrent readers and writers see.
 */
#include "core/kinifile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"

namespace {

// Counts non-overlapping matches, since the search resumes after each whole match: Count("aaaa",
// "aa") is 2, not 3.
size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

class IniFileTest : public ::testing::Test {
 protected:
  // Checks that the returned length agrees with the string, and builds the result from that length
  // rather than up to the first zero byte.
  std::string Read(const char* section, const char* key) {
    koString out;
    int length = IniReadString(section, key, "DEF", out, path_.c_str());
    EXPECT_EQ(length, static_cast<int>(out.GetLength()));
    return std::string(out.GetString(), out.GetLength());
  }
  int Write(const char* section, const char* key, const char* value) {
    return IniWriteString(section, key, value, path_.c_str());
  }
  std::string Content() const { return pvtest::ReadFile(path_); }
  void SetContent(const std::string& bytes) const { pvtest::WriteFile(path_, bytes); }
  // Each comparison adds 1 or 0, so with only the INI file present the count is 1, and a leftover
  // temporary makes it 2.
  size_t Entries() const {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_.Path())) n += e.path() != log_.path();
    return n;
  }

  pvtest::TempDir dir_;
  // Members are initialised in declaration order, so dir_ must stay above path_ and log_, which
  // are built from it.
  std::string path_ = dir_.File("postvane.ini");
  LogCapture log_{dir_.File("log.txt")};
};

TEST_F(IniFileTest, WriteToMissingFileCreatesHeaderAndKeyLineOnly) {
  ASSERT_EQ(Write("GENERAL", "Port", "40000"), 1);
  EXPECT_EQ(Content(), "[GENERAL]\nPort=40000\n");
  EXPECT_EQ(IniReadInt("GENERAL", "Port", 1, path_.c_str()), 40000);
  EXPECT_EQ(Entries(), 1u);  // no temporary left behind

  // The default file as it is first created has no final line end.
  SetContent("[GENERAL]\nPort=40000");
  ASSERT_EQ(Write("GENERAL", "App_Version", "1.89 Beta"), 1);
  // The missing final line end is supplied before the new key, so the new key does not run onto
  // the "Port=40000" line.
  EXPECT_EQ(Content(), "[GENERAL]\nPort=40000\nApp_Version=1.89 Beta\n");
}

TEST_F(IniFileTest, ReadsWhatTheFileHolds) {
  const std::string longValue(3000, 'x');
  const struct {
    const char* what;
    std::string content;
    const char* section;
    const char* key;
    std::string expected;
  } cases[] = {
      {"bom and crlf", "\xEF\xBB\xBF[GENERAL]\r\nPort=40001\r\nApp_Version=1.89 Beta\r\n",
       "GENERAL", "App_Version", "1.89 Beta"},
      {"blanks belong to the value", "[GENERAL]\nPort = 40001\n", "GENERAL", "Port ", " 40001"},
      {"section case counts", "[general]\nPort=1\n[GENERAL]\nPort=2\n", "GENERAL", "Port", "2"},
      {"repeated header adds keys", "[A]\nx=1\n[B]\ny=2\n[A]\nk=3\n", "A", "k", "3"},
      {"keys before any header", "k=0\n[A]\nk=1\n", "", "k", "0"},
      {"header without ] is no header", "[A] ; note\n[B\nk=1\n", "A", "k", "1"},
      {"comment lines", "[A]\n#k=1\n;k=2\n", "A", "k", "DEF"},
      {"empty value is a value", "[A]\nk=\n", "A", "k", ""},
      {"long line read whole", "[A]\nk=" + longValue + "\nj=1\n", "A", "k", longValue},
  };
  // Every case rewrites the whole file. Nothing is trimmed around '=', so the key "Port " maps to
  // " 40001". Section names compare with case, so "[general]" is a different section.
  for (const auto& c : cases) {
    SetContent(c.content);
    EXPECT_EQ(Read(c.section, c.key), c.expected) << c.what;
  }
  SetContent("[A]\nmixed=-42abc\n");
  // IniReadInt takes the leading number and ignores the rest, unlike IniReadPort below.
  EXPECT_EQ(IniReadInt("A", "mixed", 7, path_.c_str()), -42);
  EXPECT_EQ(IniReadInt("A", "none", 7, path_.c_str()), 7);
  std::filesystem::remove(path_);
  EXPECT_EQ(Read("A", "k"), "DEF") << "missing file";
}

TEST_F(IniFileTest, APortIsAWholeNumberThatASocketCanHave) {
  const struct {
    const char* line;
    int expected;
  } cases[] = {
      {"Port=41005", 41005}, {"Port=1", 1}, {"Port=65535", 65535}, {"Port=04000", 4000},
      // A number that would wrap into range, or one with more behind it.
      {"Port=4294967297", 40000}, {"Port=41005x", 40000}, {"Port=65536", 40000}, {"Port=0", 40000},
      {"Port=-5", 40000}, {"Port= 41005", 40000}, {"Port=+41005", 40000}, {"Port=", 40000},
      {"Other=1", 40000},
  };
  // Only a plain run of digits from 1 to 65535 counts; leading zeros are allowed. 4294967297 is
  // 2^32 + 1, which would be 1 after a 32-bit wrap, so it must fall back to the default rather
  // than be truncated.
  for (const auto& c : cases) {
    SetContent(std::string("[GENERAL]\n") + c.line + "\n");
    EXPECT_EQ(c.expected, IniReadPort("GENERAL", "Port", 40000, path_.c_str())) << c.line;
  }
}

TEST_F(IniFileTest, WritingAKeyKeepsTheRestByteForByte) {
  const std::string head = "# Postvane settings\n; second comment\n\n[GENERAL] ; main\n";
  const std::string mid = "# the version\nApp_Version=1.89 Beta\n";
  const std::string rest = "\n[OTHER]\nx=1\n\n# end\n";
  SetContent(head + "Port=40000\n" + mid + rest);
  ASSERT_EQ(Write("GENERAL", "Port", "40001"), 1);
  EXPECT_EQ(Content(), head + "Port=40001\n" + mid + rest);
  // A new key goes after the last key line of its section, ahead of the blank line that follows.
  // Comments, blank lines and the "; main" after the header stay untouched.
  ASSERT_EQ(Write("GENERAL", "Passcode", "abc"), 1);
  EXPECT_EQ(Content(), head + "Port=40001\n" + mid + "Passcode=abc\n" + rest);
  // A new section goes after the last key of the final section, before its trailing blank line and
  // comment.
  ASSERT_EQ(Write("NEW", "k", "v"), 1);
  EXPECT_EQ(Content(), head + "Port=40001\n" + mid + "Passcode=abc\n" +
                           "\n[OTHER]\nx=1\n[NEW]\nk=v\n\n# end\n");
}

TEST_F(IniFileTest, WritingNormalisesWhatReadingMerges) {
  const struct {
    const char* what;
    const char* before;
    const char* section;
    const char* key;
    const char* after;
  } cases[] = {
      {"bom dropped, lf written", "\xEF\xBB\xBF[GENERAL]\r\nPort=40000\r\n# c\r\n", "GENERAL",
       "Port", "[GENERAL]\nPort=1\n# c\n"},
      {"second line of a key folds into the first", "[A]\nk=1\nj=0\nk=2\n", "A", "j",
       "[A]\nk=2\nj=1\n"},
      {"repeated header merges", "[A]\nx=1\n[B]\ny=2\n[A]\nz=3\n", "B", "y",
       "[A]\nx=1\nz=3\n[B]\ny=1\n"},
      {"unnamed section added later gets a header", "[A]\nk=1\n", "", "n", "[A]\nk=1\n[]\nn=1\n"},
      {"lone cr inside a line is kept", "[A]\nk=a\rb\n# x\ry\n", "A", "j",
       "[A]\nk=a\rb\nj=1\n# x\ry\n"},
      // Carriage returns that end a line are part of its end, so a rewrite is read back alike.
      {"crs before the line end go", "[A]\r\r\nk=2\r\r\n# x\r\r\nm=3\r", "A", "j",
       "[A]\nk=2\n# x\nm=3\nj=1\n"},
  };
  // Each case writes "1". A repeated key keeps its last value at its first position, repeated
  // headers merge into the first one, and a later unnamed section gets a "[]" header so that it
  // reads back as unnamed.
  for (const auto& c : cases) {
    SetContent(c.before);
    ASSERT_EQ(Write(c.section, c.key, "1"), 1) << c.what;
    EXPECT_EQ(Content(), c.after) << c.what;
  }
}

// However many marks lead the file, reading takes them all alike: with one
// read as text the save, which writes none, made the next reader drop it and
// see the header behind it, so that keys changed section.
TEST_F(IniFileTest, LeadingByteOrderMarksAreAllDroppedSoNoKeyChangesSection) {
  const std::string bom = "\xEF\xBB\xBF";
  for (int marks = 1; marks <= 3; ++marks) {
    std::string leading;
    for (int i = 0; i < marks; ++i) leading += bom;
    // The second body has keys before any header, so the unnamed section is also checked to
    // survive the save.
    for (const std::string& body : {std::string("[A]\nk=1\n[B]\nj=2\n"), std::string("k=0\n[A]\nk=1\n[B]\nj=2\n")}) {
      SetContent(leading + body);
      const std::string label = std::to_string(marks) + " marks before " + body;
      EXPECT_EQ(Read("A", "k"), "1") << label;
      EXPECT_EQ(Read("B", "j"), "2") << label;
      ASSERT_EQ(Write("W", "w", "1"), 1) << label;
      EXPECT_EQ(Content(), body + "[W]\nw=1\n") << label;
      EXPECT_EQ(Read("A", "k"), "1") << label;
      // The unnamed "k" exists only in the body that starts with it; otherwise the lookup must
      // fall back to the default.
      EXPECT_EQ(Read("", "k"), body[0] == 'k' ? "0" : "DEF") << label;
    }
  }
  // A mark that does not lead the file is text like any other.
  SetContent("\n" + bom + "[A]\nk=1\n");
  // Past the first line, the mark keeps "[A]" from starting the line, so that line is not a
  // header, and k=1 belongs to the unnamed section both before and after a save.
  EXPECT_EQ(Read("", "k"), "1");
  ASSERT_EQ(Write("W", "w", "1"), 1);
  EXPECT_EQ(Read("", "k"), "1");
  EXPECT_EQ(Read("A", "k"), "DEF");
}

TEST_F(IniFileTest, LinesThatAreNoHeaderKeyOrCommentAreLoggedByEveryRead) {
  const char kRecord[] = "is no header, key or comment, ignored: ";
  // Only "garbage here", "[B" and "=x" (an empty key) are bad. Comments, empty lines,
  // whitespace-only lines and a lone CR are passed over silently.
  SetContent("[A]\nk=1\ngarbage here\n[B\n=x\n# note\n; note\n\n \t\n\r\nj=2\n");
  EXPECT_EQ(Read("A", "k"), "1");
  std::string log = log_.Text();
  EXPECT_EQ(Count(log, kRecord), 3u) << log;
  EXPECT_NE(log.find("line 3 of " + path_ + " " + kRecord + "garbage here"), std::string::npos) << log;
  EXPECT_NE(log.find("line 4 of " + path_ + " " + kRecord + "[B"), std::string::npos) << log;
  EXPECT_NE(log.find("line 5 of " + path_ + " " + kRecord + "=x"), std::string::npos) << log;
  EXPECT_EQ(Read("A", "j"), "2");
  // Nothing caches the parse: the second read logs the same three lines again, which makes six.
  EXPECT_EQ(Count(log_.Text(), kRecord), 6u) << "once per line per read";

  // A file of garbage costs a few records per read, not one a line.
  std::string garbage = "[A]\n";
  for (int i = 0; i < 200; ++i) garbage += "no key " + std::to_string(i) + "\n";
  SetContent(garbage);
  size_t before = Count(log_.Text(), "\n");
  EXPECT_EQ(Read("A", "k"), "DEF");
  log = log_.Text();
  // Six new log lines for 200 bad lines, which fits five named lines plus one summary for the
  // other 195.
  EXPECT_EQ(Count(log, "\n"), before + 6) << log;
  EXPECT_NE(log.find("195 more lines of " + path_), std::string::npos) << log;
}

TEST_F(IniFileTest, RefusesWhatWouldNotReadBackAsWritten) {
  const std::string original = "[GENERAL]\nPort=40000\n";
  const char* const cases[][3] = {
      {"GENERAL", "Passcode", "YWJj\r\n"},
      {"GENERAL", "k", "x\n[OTHER]"},
      {"GENERAL", "a=b", "1"},
      {"GENERAL", "", "1"},
      {"GENERAL", "[x", "1"},
      {"GENERAL", ";x", "1"},
      {"A]B", "k", "1"},
      {"A\nB", "k", "1"},
      {"GENERAL", nullptr, "1"},
  };
  SetContent(original);
  for (const auto& c : cases) {
    // Each refused write returns 0 and leaves the file exactly as it was: a value with a line
    // break, a key with '=' or a leading '[' or ';', an empty or null key, and a section holding
    // ']' or a line break.
    EXPECT_EQ(Write(c[0], c[1], c[2]), 0) << (c[1] ? c[1] : "(null)");
    EXPECT_EQ(Content(), original);
  }
  EXPECT_EQ(IniWriteString("GENERAL", "Port", "1", nullptr), 0);
  // Without a path, reading gives back the caller's default.
  EXPECT_EQ(IniReadInt("GENERAL", "Port", -3, nullptr), -3);
}

TEST_F(IniFileTest, FileThatCannotBeReadWholeIsNeverSavedOver) {
  // Something else in the file's place: a device and a folder.
  ASSERT_EQ(symlink("/dev/null", path_.c_str()), 0);
  EXPECT_EQ(Write("GENERAL", "Port", "1"), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_TRUE(log_.Has("koIniFile::Load"));
  unlink(path_.c_str());
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  EXPECT_EQ(Write("GENERAL", "Port", "1"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(path_));
  rmdir(path_.c_str());

  // A document read through filters holds only part of the file.
  const std::string original = "[GENERAL]\nPort=40000\n[OTHER]\nx=1\n";
  SetContent(original);
  koIniFile ini;
  // Opened with a section filter, the document holds only [GENERAL], so saving it would drop
  // [OTHER]; Save returns 0 and the file stays as it was.
  ASSERT_EQ(ini.Open(path_.c_str(), "GENERAL", nullptr), 1);
  ASSERT_EQ(ini.SetValue("GENERAL", "Port", "2"), 1);
  EXPECT_EQ(ini.Save(), 0);
  EXPECT_EQ(Content(), original);
  EXPECT_TRUE(log_.Has("koIniFile::Save refused"));

  // The parent folder is missing, so creating the file fails; the failure is logged.
  EXPECT_EQ(IniWriteString("GENERAL", "Port", "1", dir_.File("missing/postvane.ini").c_str()), 0);
  EXPECT_TRUE(log_.Has("koIniFile::Save create"));
}

TEST_F(IniFileTest, ReplacingKeepsModeAndSymbolicLink) {
  std::string real = dir_.File("real.ini");
  pvtest::WriteFile(real, "[GENERAL]\nPort=40000\n");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink("real.ini", path_.c_str()), 0);
  // The target is replaced, not the link, and the target keeps mode 0640. Two entries means the
  // link and the target, with no temporary left.
  ASSERT_EQ(Write("GENERAL", "Port", "40001"), 1);
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(pvtest::ReadFile(real), "[GENERAL]\nPort=40001\n");
  EXPECT_EQ(Entries(), 2u);
}

TEST_F(IniFileTest, ReaderNeverSeesAPartlyWrittenFile) {
  ASSERT_EQ(Write("GENERAL", "Port", "40000"), 1);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) {
      // Values range from 0 to 3000 extra bytes, so the file keeps changing size, which makes a
      // torn write more likely to show.
      std::string value = std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 500, 'v');
      if (Write("GENERAL", "Count", value.c_str()) != 1) ADD_FAILURE() << "write " << i;
    }
    done = true;
  });
  int reads = 0, bad = 0;
  while (!done) {
    // Straight from the file, so no lock of ours can hide a partial write.
    if (Content().find("[GENERAL]\nPort=40000\n") != 0) ++bad;
    if (Read("GENERAL", "Port") != "40000") ++bad;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  // The writer's last value is the one for i = 999; its padding is (999 % 7) * 500 = 3000 'v's,
  // which IniReadInt ignores after the leading number.
  EXPECT_EQ(IniReadInt("GENERAL", "Count", -1, path_.c_str()), 999);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(IniFileTest, ConcurrentWritersLoseNoUpdate) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // Four threads write 40 distinct keys each. Each write reads, changes and saves the whole
    // file, so unless writers are serialised, one save can drop another's key; all 160 keys must
    // read back.
    writers.emplace_back([this, t] {
      for (int i = 0; i < 40; ++i) {
        std::string key = "K" + std::to_string(t) + "_" + std::to_string(i);
        if (Write("GENERAL", key.c_str(), std::to_string(i).c_str()) != 1) ADD_FAILURE() << key;
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 40; ++i)
      EXPECT_EQ(Read("GENERAL", ("K" + std::to_string(t) + "_" + std::to_string(i)).c_str()),
                std::to_string(i));
}

}  // namespace

// A small file system (tmpfs) of its own over a folder, for tests whose
// writes must meet a real full disk.
#ifndef PV_TESTS_SUPPORT_SMALL_DISK_H
#define PV_TESTS_SUPPORT_SMALL_DISK_H

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/kfile.h"

namespace pvtest {

// A small tmpfs of its own over a folder, holding what the folder held, so
// that filling it makes the next write meet a full disk. Needs root (as the
// test machines run); Mounted() says whether it is there.
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, const char* size) : folder_(folder) {
    std::filesystem::create_directories(folder);
    Move(folder, Kept());
    mounted_ =
        mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    Move(Kept(), folder);
  }
  // What it holds then goes back to the folder.
  ~SmallDisk() {
    if (!mounted_) return;
    Free();
    Move(folder_, Kept());
    umount2(folder_.c_str(), MNT_DETACH);
    Move(Kept(), folder_);
  }
  bool Mounted() const { return mounted_; }
  // Writes until the disk says it is full.
  void Fill() {
    koFile filler;
    ASSERT_EQ(1, filler.Open(Filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    const std::string chunk(4096, 'x');
    while (filler.Write(chunk.data(), static_cast<unsigned>(chunk.size())) > 0) {
    }
    EXPECT_EQ(ENOSPC, errno);
    filler.Close();
  }
  void Free() { std::filesystem::remove(Filler()); }
  // Gives it another size, its files kept.
  bool Resize(const char* size) {
    return mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT,
                 (std::string("size=") + size).c_str()) == 0;
  }

 private:
  std::string Filler() const { return folder_ + "/filler"; }
  std::string Kept() const { return folder_ + ".kept"; }
  static void Move(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(to);
    for (const auto& entry : std::filesystem::directory_iterator(from))
      std::filesystem::copy(entry.path(), to + "/" + entry.path().filename().string(),
                            std::filesystem::copy_options::recursive);
    for (const auto& entry : std::filesystem::directory_iterator(from))
      std::filesystem::remove_all(entry.path());
  }
  std::string folder_;
  bool mounted_ = false;
};

}  // namespace pvtest

#endif  // PV_TESTS_SUPPORT_SMALL_DISK_H

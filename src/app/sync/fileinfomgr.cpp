/*
 * Finds or writes the cached PNG picture for an attachment at a given size. The constructor takes
 * the attachments root and the picture folder from PathMgr, and every request starts with
 * FindCurrentPicture. That call checks the size name and the relative path and builds the
 * picture's relative name, then reports whether a current picture is already on disk, asking
 * IsIconStale to compare it against the attachment. When a picture must be drawn, WritePicture
 * puts the bytes under a random temporary name in the picture's folder and renames it over the
 * picture.
 */
#include "app/sync/fileinfomgr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/kfile.h"
#include "core/klog.h"
#include "core/pathmgr.h"
#include "core/unnamedfiles.h"

namespace {

struct SizeName {
  const char* name;
  int pixels;
};
// The only size names accepted; each entry maps a name to a square's side in pixels.
const SizeName kSizes[] = {{"small", 16}, {"medium", 48}, {"large", 96}, {"extralarge", 178}};

}  // namespace

FileInfoMgr::FileInfoMgr() {
  // When either root comes back empty, FindCurrentPicture refuses every request.
  PathMgr::GetAttachmentsDir(attachmentsRoot_);
  PathMgr::GetPictureCacheDir(iconRoot_);
}

FileInfoMgr::~FileInfoMgr() = default;

int FileInfoMgr::GetPixelSize(const char* sizeName) {
  if (sizeName == nullptr) return 0;
  // strcasecmp makes the match ignore letter case, so "Large" gives 96, while "big" or "" gives 0.
  for (const SizeName& size : kSizes)
    if (strcasecmp(size.name, sizeName) == 0) return size.pixels;
  return 0;
}

int FileInfoMgr::FindCurrentPicture(const koString& relativePath, const char* sizeName,
                                    int* pixels, koString& picture) {
  *pixels = GetPixelSize(sizeName);
  // A zero from GetPixelSize is the only sign of an unknown name, and it is caught before anything
  // on disk is touched.
  if (*pixels == 0) {
    KO_LOG(-1, "GetFileIcon: unknown size name");
    return -1;
  }
  if (!PathMgr::IsSafeRelative(relativePath)) {
    KO_LOGF(-1, "GetFileIcon: no path below the attachments folder [path:%s]", relativePath.GetString());
    return -1;
  }
  if (iconRoot_.GetLength() == 0 || attachmentsRoot_.GetLength() == 0) {
    KO_LOG(-1, "GetFileIcon: no picture or attachments folder");
    return -1;
  }
  // One file per size whatever the letter case the page asked with.
  sizeName_.Clear();
  // Lowercases ASCII letters only, so "LARGE" and "large" both name the file "docs/a.pdf.large"
  // built from "docs/a.pdf".
  for (const char* c = sizeName; *c != '\0'; ++c) {
    char lower = static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    sizeName_.Append(&lower, 1);
  }
  picture.Format("%s.%s", relativePath.GetString(), sizeName_.GetString());

  koString picturePath(iconRoot_.GetString());
  PathMgr::Join(picturePath, picture.GetString());
  struct stat st;
  // lstat does not follow links, so a symlink or a folder in the picture's place counts as no
  // picture and one is drawn anew.
  if (lstat(picturePath.GetString(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  koString attachment(attachmentsRoot_.GetString());
  PathMgr::Join(attachment, relativePath.GetString());
  return IsIconStale(picturePath.GetString(), attachment.GetString()) ? 0 : 1;
}

int FileInfoMgr::IsIconStale(const char* picturePath, const char* attachmentPath) {
  koFile picture;
  koFileStat pictureStat;
  // O_NOFOLLOW refuses a link at the picture path and O_NONBLOCK keeps a FIFO from blocking the
  // open; either failure keeps the picture.
  if (picture.Open(picturePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0) != 1) return 0;
  int rc = picture.Stat(&pictureStat);
  picture.Close();
  if (rc != 0) return 0;
  koFile attachment;
  koFileStat attachmentStat;
  if (attachment.Open(attachmentPath, O_RDONLY | O_NONBLOCK, 0) != 1) {
    // The attachment moved or went: the picture we have is the best there is.
    KO_LOGF(-1, "failed to open file [path:%s]", attachmentPath);
    return 0;
  }
  rc = attachment.Stat(&attachmentStat);
  attachment.Close();
  if (rc != 0) return 0;
  // The picture stays current only when it is at least as new as both the attachment's
  // modification time and its creation time.
  if (pictureStat.modifyTime >= attachmentStat.modifyTime &&
      pictureStat.modifyTime >= attachmentStat.createTime)
    return 0;
  int err = 0;
  // Stale is reported even when the delete fails; the failure is only logged.
  if (DeleteFileUtf8(picturePath, &err) != 0) KO_LOGF(err, "Unable to delete the picture [path:%s]", picturePath);
  return 1;
}

int FileInfoMgr::WritePicture(const koString& picture, const void* png, size_t size) {
  // The picture folder is a per-user root: made 0700 like the others.
  int err = 0;
  // An existing folder (EEXIST) is not an error.
  if (MakeDirectory(iconRoot_.GetString(), &err) != 0 && err != EEXIST) {
    KO_LOGF(err, "CreateDirectory [path:%s]", iconRoot_.GetString());
    return 0;
  }
  koString folder;
  const char* slash = strrchr(picture.GetString(), '/');
  const char* name = slash != nullptr ? slash + 1 : picture.GetString();
  // Splits "docs/a.pdf.large" into folder "docs" and name "a.pdf.large"; without a slash the
  // folder stays empty and the name is the whole string.
  if (slash != nullptr) folder.SetAs(picture.GetString(), static_cast<int>(slash - picture.GetString()));
  // From here on, every return must close dir.
  int dir = OpenFolderChain(iconRoot_.GetString(), folder.GetString(), 0755, &err);
  if (dir < 0) {
    KO_LOGF(err, "CreateDirectory [path:%s]", folder.GetString());
    return 0;
  }
  // A name of our own beside the picture, never one another writer holds.
  koString temporary;
  auto nextTemporary = [&temporary, name]() {
    unsigned int nonce = 0;
    // Falls back to rand() when getrandom does not fill all four bytes; the result becomes a name
    // such as "a.pdf.large.0000beef".
    if (getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) nonce = static_cast<unsigned int>(rand());
    temporary.Format("%s.%08x", name, nonce);
  };
  // The bytes get that name first, in a file made ahead where there is one.
  int named = 0;
  koFile file;
  // Without a file pool, Adopt gets -1 and the write falls through to the O_EXCL path below.
  file.Adopt(unnamedFiles_ != nullptr ? unnamedFiles_->Take() : -1);
  if (file.GetDescriptor() >= 0 && file.Write(png, static_cast<unsigned int>(size)) == static_cast<int>(size)) {
    for (int attempt = 0; attempt < 8 && !named; ++attempt) {
      nextTemporary();
      // Only EEXIST earns another try with a fresh nonce, up to 8 tries; any other link error goes
      // straight to the fallback.
      named = LinkUnnamedFile(file.GetDescriptor(), dir, temporary.GetString()) == 0;
      if (!named && errno != EEXIST) break;
    }
  }
  file.Close();
  if (!named) {
    // O_EXCL so two writers never share it.
    for (int attempt = 0; attempt < 8 && file.GetDescriptor() < 0; ++attempt) {
      nextTemporary();
      file.OpenAt(dir, temporary.GetString(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    }
    if (file.GetDescriptor() < 0) {
      KO_LOGF(errno, "Unable to create the picture [path:%s]", picture.GetString());
      close(dir);
      return 0;
    }
    named = file.Write(png, static_cast<unsigned int>(size)) == static_cast<int>(size);
    // A failing close counts as a failed write, since buffered bytes may not have reached the
    // file.
    if (file.Close() != 0) named = 0;
  }
  // renameat replaces the picture in one step, so readers see either the old file or the complete
  // new one.
  int ok = named && renameat(dir, temporary.GetString(), dir, name) == 0;
  if (!ok) {
    KO_LOGF(errno, "Unable to write the picture [path:%s]", picture.GetString());
    // Removes the temporary file so a failure leaves nothing behind.
    unlinkat(dir, temporary.GetString(), 0);
  }
  close(dir);
  return ok;
}

/*
 * Keeps one process per class name and data folder by write-locking a file there with an
 * open-file-description lock. koClaimSingleInstance keeps the locked descriptor in held_fd; the
 * lock ends when koReleaseSingleInstance closes it or the process ends, and koProbeSingleInstance
 * only asks whether someone holds it.
 */
#include "platform/desktop/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

int held_fd = -1;

// The whole file, write-locked.
struct flock WholeFile() {
  // l_start and l_len stay 0, which covers the file from its start to any length.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

// Opens the rendezvous file of class_name in data_dir; -1 with errno set.
int OpenRendezvous(const char* class_name, const char* data_dir, int flags) {
  if (class_name == nullptr || data_dir == nullptr || *class_name == 0 || *data_dir == 0) {
    errno = EINVAL;
    return -1;
  }
  // O_NOFOLLOW refuses a symbolic link as the file; a newly made file gets mode 0600.
  return open(koSingleInstancePath(class_name, data_dir).GetString(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

koString koSingleInstancePath(const char* class_name, const char* data_dir) {
  koString path(data_dir != nullptr ? data_dir : "");
  if (path.GetLength() == 0 || path.GetString()[path.GetLength() - 1] != '/') path += "/";
  path.AppendFormat("%s.lock", class_name != nullptr ? class_name : "");
  return path;
}

koInstanceClaim koClaimSingleInstance(const char* class_name, const char* data_dir, int* err) {
  if (err != nullptr) *err = 0;
  int fd = OpenRendezvous(class_name, data_dir, O_RDWR | O_CREAT);
  if (fd < 0) {
    if (err != nullptr) *err = errno;
    return kInstanceError;
  }
  struct flock lock = WholeFile();
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    close(fd);
    // EAGAIN or EACCES mean another holder has the lock, a normal outcome, so *err stays 0.
    if (e == EAGAIN || e == EACCES) return kInstanceOther;
    if (err != nullptr) *err = e;
    return kInstanceError;
  }
  // A later claim replaces the kept descriptor, and closing the old one drops its lock.
  if (held_fd >= 0) close(held_fd);
  held_fd = fd;
  return kInstanceFirst;
}

int koProbeSingleInstance(const char* class_name, const char* data_dir) {
  int fd = OpenRendezvous(class_name, data_dir, O_RDONLY);
  if (fd < 0) return 0;
  struct flock lock = WholeFile();
  int held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held ? 1 : 0;
}

void koReleaseSingleInstance() {
  if (held_fd >= 0) close(held_fd);
  held_fd = -1;
}

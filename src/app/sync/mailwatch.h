// MailWatch: what the TLS driver sees of the mail connections that one
// thread reads: when the last byte came, and how long a wait for the server
// has gone without one. The fetching connection's last byte tells the walk
// that a slow stretch is still coming; a wait that the server leaves silent
// for long is said in the account's status.
//
// One object per thread that reads an account's connections (the mail
// thread, the thread that fetches ahead), made on that thread for as long
// as it reads them. The driver reports to the calling thread's object and
// does nothing on a thread without one.
//
// Time is the clock set with SetClock (the system's monotonic one unless a
// test drives it), for every object alike.
//
// Thread-safety: the driver's reports are atomic stores into the calling
// thread's own object; SilentMs may be called from any thread. The
// constructor, the destructor and SilentMs take the registry's lock, held
// for memory work only.
#ifndef PV_APP_SYNC_MAILWATCH_H
#define PV_APP_SYNC_MAILWATCH_H

#include <atomic>
#include <cstdint>

class MailWatch {
 public:
  // Milliseconds of a monotonic clock.
  typedef int64_t (*Clock)();
  // A wait silent for longer than this is said in the account's status.
  static constexpr int64_t kNoteMs = 30000;

  // accountId: whose connections they are (0: no account's); heard, when
  // not null, gets the clock's time of every byte that comes (it must
  // outlive the object).
  explicit MailWatch(int accountId, std::atomic<int64_t>* heard = nullptr);
  ~MailWatch();
  MailWatch(const MailWatch&) = delete;
  MailWatch& operator=(const MailWatch&) = delete;

  // The account of the calling thread's object; 0 without one.
  static int ThreadAccount();

  // For the TLS driver, on the calling thread: bytes came; a wait for the
  // socket begins (taking the registry's lock) and ends.
  static void Heard();
  static void WaitBegins();
  static void WaitEnds();

  // How long the longest wait under way on the account's connections has
  // gone without a byte, in ms; -1 while none is under way. A wait begun
  // while another of the account's was under way counts from that one's
  // start.
  static int64_t SilentMs(int accountId);

  static int64_t Now();
  // nullptr restores the system's clock. For tests that drive time.
  static void SetClock(Clock now);

 private:
  static constexpr int64_t kIdle = INT64_MIN;
  const int accountId_;
  std::atomic<int64_t>* const heard_;
  std::atomic<int64_t> since_{kIdle};  // when the wait under way began; kIdle: none
  MailWatch* previous_;                // the thread's object before this one
};

#endif  // PV_APP_SYNC_MAILWATCH_H

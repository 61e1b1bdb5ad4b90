// Linked into every test program of the ThreadSanitizer build. The detector
// starts a helper thread of its own with a process's first thread; one started
// before main puts that helper into the base that tests counting the process's
// threads take before they start any.
#include <thread>

namespace {

const bool kHelperStarted = [] {
  std::thread([] {}).join();
  return true;
}();

}  // namespace

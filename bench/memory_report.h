// What of a benchmark's resident memory is still in use: SQLite's own, the
// pages held in its pool (counted apart from its own memory), and the heap's
// live bytes against what the heap holds from the system.
#ifndef PV_BENCH_MEMORY_REPORT_H
#define PV_BENCH_MEMORY_REPORT_H

#include <malloc.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

inline std::string MemoryInUse() {
  struct mallinfo2 heap = mallinfo2();
  int pooled = 0;
  int pooledMost = 0;
  sqlite3_status(SQLITE_STATUS_PAGECACHE_USED, &pooled, &pooledMost, 0);
  char text[160];
  snprintf(text, sizeof text, "SQLite %.1f MB and %d pool pages, at most %d; heap in use %.1f MB of %.1f MB held",
           sqlite3_memory_used() / 1048576.0, pooled, pooledMost, heap.uordblks / 1048576.0,
           (heap.arena + heap.hblkhd) / 1048576.0);
  return text;
}

#endif  // PV_BENCH_MEMORY_REPORT_H

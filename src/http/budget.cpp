// Owns the memory budget and the return of freed heap to the system.
#include "http/budget.h"

#include <malloc.h>
#include <unistd.h>

#include "http/io_threads.h"

// Present when the program runs with tcmalloc, which keeps freed pages unless asked.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
extern "C" int MallocExtension_SetNumericProperty(const char* property, size_t value) __attribute__((weak));
extern "C" void MallocExtension_MarkThreadIdle(void) __attribute__((weak));

namespace http::detail {
namespace {

constexpr int64_t kBurst = 32 << 20;   // held bytes from which a return to idle releases memory
constexpr size_t kKeepFree = 4 << 20;  // freed heap kept for what comes next; more goes back
constexpr size_t kKeepIdle = 1 << 20;  // what the allocator may keep cached while no request is held
// What the threads' caches of freed blocks may hold in all. The allocator's default (32 MiB) kept
// the buffers of a thousand refused headers resident long after their connections had closed.
constexpr size_t kThreadCaches = 2 << 20;

int64_t quarterOfMemory() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return int64_t{1} << 30;
  return static_cast<int64_t>(pages) * size / 4;
}

size_t property(const char* name) {
  size_t v = 0;
  if (MallocExtension_GetNumericProperty && MallocExtension_GetNumericProperty(name, &v)) return v;
  return 0;
}

// Freed heap that the allocator keeps, where it says: its free pages, and with caches the blocks
// that its shared lists and the threads' caches hold.
size_t freeHeap(bool caches = false) {
  size_t v = property("tcmalloc.pageheap_free_bytes");
  if (caches) v += property("tcmalloc.central_cache_free_bytes") + property("tcmalloc.thread_cache_free_bytes");
  return v;
}

void releaseFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory)
    MallocExtension_ReleaseFreeMemory();
  else
    malloc_trim(0);
}

// Hands the calling thread's cache of freed blocks back to the allocator's shared lists, where
// whole free pages can go back to the system on the next release.
void emptyThreadCache() {
  if (MallocExtension_MarkThreadIdle) MallocExtension_MarkThreadIdle();
}

}  // namespace

Budget::Budget(uint64_t limit) : limit_(limit ? static_cast<int64_t>(limit) : quarterOfMemory()) {}

bool Budget::Take(int64_t n) {
  int64_t now = held_.fetch_add(n, std::memory_order_relaxed) + n;
  if (now > limit_) {
    held_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  if (now >= kBurst && !burst_.load(std::memory_order_relaxed)) burst_.store(true, std::memory_order_relaxed);
  return true;
}

void Budget::Give(int64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

void Budget::ReleaseAfterBurst() {
  // Much freed heap also follows bursts that held few request bytes: many connections, or many
  // calls that waited.
  bool afterBurst = burst_.load(std::memory_order_relaxed) && Held() < kBurst / 2;
  // With no request held, what the caches keep goes back too: an idle server returns to its size
  // at start.
  bool idle = Held() == 0 && freeHeap(true) > kKeepIdle;
  if (!afterBurst && !idle && freeHeap() <= kKeepFree) return;
  burst_.store(false, std::memory_order_relaxed);
  EmptyThreadCaches();  // what that frees goes back on a later call
  releaseFreeMemory();
}

void ReleaseFreeMemory() { releaseFreeMemory(); }

void EmptyThreadCaches() { PostToEachContext(emptyThreadCache); }

void BoundAllocatorCaches() {
  if (MallocExtension_SetNumericProperty)
    MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", kThreadCaches);
}

}  // namespace http::detail

// Runtime profiling and process variables for the admin listener.
//
//   /debug/pprof/          HTML index of the profiles; /debug/pprof/NAME serves the named profile:
//                          "heap" (tcmalloc heap sample, off when TCMALLOC_SAMPLE_PARAMETER <= 0) and
//                          "growth" (stacks that grew the heap); others get 404 "Unknown profile"
//   /debug/pprof/cmdline   the command line, arguments separated by NUL bytes
//   /debug/pprof/profile   CPU profile over ?seconds=N (default 30), one at a time
//   /debug/pprof/symbol    symbol lookup for "+"-separated hex addresses (query or POST body)
//   /debug/pprof/trace     501: there is no execution tracer for this program
//   /debug/vars            {"cmdline": [...], "memstats": {...}}
//
// memstats keys (all numbers of bytes unless said otherwise):
//   Allocator                "tcmalloc" when tcmalloc is the process's allocator, else "system"
//   VirtualBytes, ResidentBytes, SharedBytes, TextBytes, DataBytes   /proc/self/statm
//   MaxResidentBytes         the peak resident size (getrusage)
//   with tcmalloc only:
//   AllocatedBytes           generic.current_allocated_bytes: in use by the program
//   HeapBytes                generic.heap_size: held by the allocator, in use or free
//   PageHeapFreeBytes        tcmalloc.pageheap_free_bytes
//   PageHeapUnmappedBytes    tcmalloc.pageheap_unmapped_bytes
//   CentralCacheFreeBytes    tcmalloc.central_cache_free_bytes
//   TransferCacheFreeBytes   tcmalloc.transfer_cache_free_bytes
//   ThreadCacheFreeBytes     tcmalloc.thread_cache_free_bytes
#pragma once

#include "http/http.h"

namespace debug {

// The heap sample's rate when the operator sets none: on average one allocation is recorded (with
// its stack) per this many bytes allocated, which costs nothing measurable under load.
inline constexpr long kDefaultHeapSampleBytes = 524288;
inline constexpr const char* kHeapSampleVariable = "TCMALLOC_SAMPLE_PARAMETER";

// Called first in main, before any thread starts: when tcmalloc is the allocator and
// TCMALLOC_SAMPLE_PARAMETER is unset, runs this program again with it set to
// kDefaultHeapSampleBytes, so that "/debug/pprof/heap" answers from any instance. Returns when
// the variable was set (the operator's rate, or 0 for none), without tcmalloc, or if that fails.
void SampleHeapByDefault(char** argv);

// Registers every endpoint above on mux.
void Register(http::ServeMux& mux);

void Index(http::ResponseWriter& w, http::Request& r);
void Cmdline(http::ResponseWriter& w, http::Request& r);
void Profile(http::ResponseWriter& w, http::Request& r);
void Symbol(http::ResponseWriter& w, http::Request& r);
void Trace(http::ResponseWriter& w, http::Request& r);
void Vars(http::ResponseWriter& w, http::Request& r);

}  // namespace debug

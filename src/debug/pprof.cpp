#include "debug/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "base/escape.h"
#include "base/log.h"
#include "json/json.h"

namespace debug {
namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";

void setPlain(http::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
}

// The body of an answer. A failed write leaves the connection to be closed by the listener; a peer
// that went away is ordinary, any other failure is logged.
void writeBody(http::ResponseWriter& w, std::string_view body) {
  if (auto err = w.Write(body); err && !w.Closed()) base::Log("debug: writing response: " + err.Text());
}

// A downloadable profile.
void sendProfile(http::ResponseWriter& w, std::string_view name, std::string_view data) {
  w.header().Set("Content-Type", "application/octet-stream");
  // The name goes into the quoted header value unescaped, so callers pass fixed words such as
  // "heap", never request text.
  w.header().Set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  writeBody(w, data);
}

// Reads to the end of the stream instead of asking for the size first, because files under /proc
// report a size of zero. A file that can't be opened gives nothing, an empty one an empty string.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The command line's arguments; /proc ends each of them with a NUL byte.
std::vector<std::string> commandLine() {
  std::vector<std::string> args;
  auto text = readFile("/proc/self/cmdline");
  if (!text) return args;
  size_t start = 0;
  // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b".
  for (size_t i = 0; i < text->size(); i++) {
    if ((*text)[i] == '\0') {
      args.push_back(text->substr(start, i - start));
      start = i + 1;
    }
  }
  // Keeps a last argument that has no closing NUL.
  if (start < text->size()) args.push_back(text->substr(start));
  return args;
}

// tcmalloc, when it is the process's allocator: looked up at run time because only the server
// executable links it (the sanitizer builds and the tests do not).
MallocExtension* tcmalloc() {
  using Instance = MallocExtension* (*)();
  // The mangled name of MallocExtension::instance(). The lookup runs once, and a null result is
  // remembered too, so callers must handle a null return.
  static Instance instance = reinterpret_cast<Instance>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return instance ? instance() : nullptr;
}

// Heap sampling is on when the process started with TCMALLOC_SAMPLE_PARAMETER > 0, which
// SampleHeapByDefault sees to unless the operator chose otherwise.
bool heapSampling() {
  const char* v = std::getenv(kHeapSampleVariable);
  return v && std::strtoll(v, nullptr, 10) > 0;
}

struct ProfileInfo {
  const char* name;
  const char* description;
};

constexpr ProfileInfo kProfiles[] = {
    {"cmdline", "The command line of the server, its arguments separated by NUL bytes."},
    {"growth", "Stack traces of the allocations that grew the heap (tcmalloc)."},
    {"heap", "A sample of the live heap allocations (tcmalloc; TCMALLOC_SAMPLE_PARAMETER=0 turns it off)."},
    {"profile", "A CPU profile. Add ?seconds=N to choose its length (default 30)."},
    {"symbol", "Symbol names of \"+\"-separated hexadecimal addresses, given in the query or a POST body."},
    {"trace", "Not available: there is no execution tracer for this server."},
};

// Calls into tcmalloc skip the sanitizers' dynamic type check, which would need tcmalloc's type
// information at link time; the sanitizer builds never run with tcmalloc anyway.
#define ZZ_TCMALLOC_CALL __attribute__((no_sanitize("vptr")))

ZZ_TCMALLOC_CALL void heapProfile(http::ResponseWriter& w, bool growth) {
  MallocExtension* ext = tcmalloc();
  if (!ext) {
    http::Error(w, "heap profile not available: the server does not run with tcmalloc", 501);
    return;
  }
  // Growth stacks don't depend on sampling, so only the heap profile is refused when it is off.
  if (!growth && !heapSampling()) {
    http::Error(w,
                "heap profile not available: heap sampling is off; start the server with "
                "TCMALLOC_SAMPLE_PARAMETER=524288 (bytes between samples)",
                501);
    return;
  }
  std::string out;
  if (growth) {
    ext->GetHeapGrowthStacks(&out);
  } else {
    ext->GetHeapSample(&out);
  }
  sendProfile(w, growth ? "growth" : "heap", out);
}

}  // namespace

void SampleHeapByDefault(char** argv) {
  if (!tcmalloc() || std::getenv(kHeapSampleVariable) || !argv || !argv[0]) return;
  // tcmalloc read the variable before main ran (each thread's sampler takes its rate from it), so
  // only a fresh start of this program with the variable set samples every thread from its first
  // allocation. The process keeps its id, descriptors and arguments.
  setenv(kHeapSampleVariable, std::to_string(kDefaultHeapSampleBytes).c_str(), 1);
  execv("/proc/self/exe", argv);
  base::Log(std::string("debug: heap sampling stays off: cannot run /proc/self/exe again: ") + std::strerror(errno));
  unsetenv(kHeapSampleVariable);
}

namespace {

void writeIndex(http::ResponseWriter& w) {
  std::string page =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>/debug/pprof/</title>\n</head>\n<body>\n"
      "<h1>/debug/pprof/</h1>\n<p>Profiles of this server, for google-pprof or a download:</p>\n<dl>\n";
  for (auto& p : kProfiles) {
    page += "<dt><a href=\"";
    page += p.name;
    page += "\">";
    page += p.name;
    page += "</a></dt>\n<dd>";
    page += base::HTMLEscape(p.description);
    page += "</dd>\n";
  }
  page += "</dl>\n<p>Process variables: <a href=\"/debug/vars\">/debug/vars</a></p>\n</body>\n</html>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  writeBody(w, page);
}

// --- Symbols.

// The function symbols of one ELF file, sorted by address.
struct SymbolTable {
  bool relative = true;                               // addresses relative to the load base (a shared object or PIE)
  // names[i] belongs to ranges[i]; Find relies on this pairing and on the ascending order.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, size
  std::vector<std::string> names;

  const std::string* Find(uint64_t a) const {
    // Pairing the address with the largest size puts the result past any entry that starts exactly
    // at a, so the step back lands on the last entry starting at or before it. With ranges
    // {0x1000, 0x20} and {0x1040, 0}, 0x1010 finds the first, and 0x1030 falls in the gap and
    // finds nothing.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), std::pair<uint64_t, uint64_t>{a, UINT64_MAX});
    if (it == ranges.begin()) return nullptr;
    --it;
    // A symbol of size 0 is treated as one byte long, so it matches its own start address and
    // nothing after it.
    if (a >= it->first + std::max<uint64_t>(it->second, 1)) return nullptr;
    return &names[static_cast<size_t>(it - ranges.begin())];
  }
};

// Reads the full symbol table (.symtab) of an ELF64 file: it names the functions that the dynamic
// symbol table leaves out (internal ones, and all of them in an executable linked without -rdynamic).
SymbolTable loadSymbols(const std::string& path) {
  // Every failure below returns this table still empty, in which Find finds nothing.
  SymbolTable t;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return t;
  struct stat st {};
  // The ELF header is read straight from the mapping, so a file shorter than the header is turned
  // away before it is mapped.
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    close(fd);
    return t;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) return t;
  const auto* base = static_cast<const unsigned char*>(map);
  // Compares by subtraction so that a huge length can't wrap around: with size 100, offset 90 and
  // length 20, the test 20 <= 10 fails.
  auto inside = [&](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
      eh->e_shentsize == sizeof(Elf64_Shdr) && inside(eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr))) {
    t.relative = eh->e_type == ET_DYN;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>> syms;
    for (unsigned i = 0; i < eh->e_shnum; i++) {
      // sh_link is the index of the string table that holds this symbol table's names, so it is
      // checked before it is used as an index.
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      if (!inside(sh[i].sh_offset, sh[i].sh_size) || !inside(strs.sh_offset, strs.sh_size)) continue;
      const auto* sym = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
      const char* names = reinterpret_cast<const char*>(base + strs.sh_offset);
      for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) {
        // A value of 0 marks a function that is only referenced here and defined in another
        // object.
        if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_value == 0) continue;
        if (sym[k].st_name >= strs.sh_size) continue;
        const char* n = names + sym[k].st_name;
        // The length is bounded by the rest of the string table, in case the last name has no NUL.
        // The name is then copied, since the mapping is gone when the table is used.
        size_t len = strnlen(n, strs.sh_size - sym[k].st_name);
        syms.push_back({{sym[k].st_value, sym[k].st_size}, std::string(n, len)});
      }
    }
    // Sorted while address and name are still together, then split into the two parallel vectors.
    // Among symbols at one address the largest comes last, and that is the one Find picks.
    std::sort(syms.begin(), syms.end());
    for (auto& [r, n] : syms) {
      t.ranges.push_back(r);
      t.names.push_back(std::move(n));
    }
  }
  munmap(map, size);
  return t;
}

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // Names that aren't mangled C++, such as "main", fail to demangle and are returned as they are.
  if (status != 0 || !d) return name;
  std::string s = d;
  // __cxa_demangle allocates its result with malloc, and the caller has to free it.
  std::free(d);
  return s;
}

// Where the main program is loaded: this code is linked into it.
void* mainBase() {
  static void* base = [] {
    Dl_info i{};
    dladdr(reinterpret_cast<void*>(&Register), &i);
    return i.dli_fbase;
  }();
  return base;
}

// The name of the function holding address a, or nothing.
std::optional<std::string> symbolize(uint64_t a) {
  Dl_info info{};
  // Zero means that no loaded object contains the address.
  if (dladdr(reinterpret_cast<void*>(a), &info) == 0) return std::nullopt;
  // The dynamic symbol table answers without reading a file; the slower path below is for
  // functions it doesn't list.
  if (info.dli_sname && info.dli_saddr) return demangle(info.dli_sname);
  if (!info.dli_fname) return std::nullopt;
  // The main program reports its invocation name; read it through /proc instead.
  std::string file = info.dli_fname;
  if (file.empty() || info.dli_fbase == mainBase()) file = "/proc/self/exe";
  static std::mutex mu;
  static std::map<std::string, SymbolTable> tables;
  // Held while a file is loaded as well, so simultaneous first lookups read it once. A table that
  // came back empty is cached too, so an unreadable file isn't tried again.
  std::lock_guard lock(mu);
  auto it = tables.find(file);
  if (it == tables.end()) it = tables.emplace(file, loadSymbols(file)).first;
  const SymbolTable& t = it->second;
  // Shared objects and PIE files store addresses from their load base: 0x555555555139 in an object
  // loaded at 0x555555554000 is looked up as 0x1139. Other executables store the run-time address
  // itself.
  uint64_t key = t.relative ? a - reinterpret_cast<uint64_t>(info.dli_fbase) : a;
  if (const std::string* n = t.Find(key)) return demangle(n->c_str());
  return std::nullopt;
}

std::optional<uint64_t> parseAddress(std::string_view s) {
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // The whole word must be hexadecimal and fit in 64 bits: "0x1f" gives 31, while "0x", "12g" and
  // an empty word give nothing.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// --- Process variables.

void addStatm(boost::json::object& m) {
  auto text = readFile("/proc/self/statm");
  if (!text) return;
  std::istringstream in(*text);
  uint64_t size = 0, resident = 0, shared = 0, textPages = 0, lib = 0, data = 0;
  // The fields are positional, so lib is read just to reach data, though it isn't reported.
  if (!(in >> size >> resident >> shared >> textPages >> lib >> data)) return;
  // The kernel counts statm in pages: 256 pages of 4096 bytes become 1048576 bytes.
  auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  m["VirtualBytes"] = size * page;
  m["ResidentBytes"] = resident * page;
  m["SharedBytes"] = shared * page;
  m["TextBytes"] = textPages * page;
  m["DataBytes"] = data * page;
}

ZZ_TCMALLOC_CALL void addTcmalloc(boost::json::object& m, MallocExtension* ext) {
  static constexpr std::pair<const char*, const char*> kProps[] = {
      {"AllocatedBytes", "generic.current_allocated_bytes"},
      {"HeapBytes", "generic.heap_size"},
      {"PageHeapFreeBytes", "tcmalloc.pageheap_free_bytes"},
      {"PageHeapUnmappedBytes", "tcmalloc.pageheap_unmapped_bytes"},
      {"CentralCacheFreeBytes", "tcmalloc.central_cache_free_bytes"},
      {"TransferCacheFreeBytes", "tcmalloc.transfer_cache_free_bytes"},
      {"ThreadCacheFreeBytes", "tcmalloc.thread_cache_free_bytes"},
  };
  for (auto& [key, prop] : kProps) {
    size_t v = 0;
    // A property the allocator doesn't know leaves its key out instead of reporting 0.
    if (ext->GetNumericProperty(prop, &v)) m[key] = static_cast<uint64_t>(v);
  }
}

}  // namespace

void Index(http::ResponseWriter& w, http::Request& r) {
  std::string_view name = r.path;
  // "/debug/pprof/heap" leaves "heap", and the bare prefix leaves an empty name, which selects the
  // index page. A path without the prefix stays whole and ends in the 404.
  if (auto p = name.find(kPrefix); p != std::string_view::npos) name.remove_prefix(p + kPrefix.size());
  if (name.empty()) return writeIndex(w);
  if (name == "heap") return heapProfile(w, false);
  if (name == "growth") return heapProfile(w, true);
  http::Error(w, "Unknown profile", 404);
}

void Cmdline(http::ResponseWriter& w, http::Request&) {
  std::string out;
  auto args = commandLine();
  for (size_t i = 0; i < args.size(); i++) {
    // The NUL goes between arguments, not after the last, unlike in /proc.
    if (i) out += '\0';
    out += args[i];
  }
  setPlain(w);
  w.WriteHeader(200);
  writeBody(w, out);
}

namespace {

// gperftools reports "PROFILE: interrupts/evictions/bytes = ..." on standard error when a profile
// stops. Standard error is the process log, which holds only its own lines: the report is dropped
// and anything else the profiler says there is logged as a line of ours.
void stopProfiler() {
  std::string said = base::CaptureStderr([] { ProfilerStop(); });
  std::string_view rest = said;
  while (!rest.empty()) {
    // A last line without a newline gives npos: substr then takes all that remains, and the next
    // statement ends the loop.
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && !line.starts_with("PROFILE: ")) base::Log("cpu profiler: " + std::string(line));
  }
}

}  // namespace

// Validates the query, claims the profiler, records into a temporary file for the requested time,
// then stops, reads, deletes and sends. The request is held open for the whole recording.
void Profile(http::ResponseWriter& w, http::Request& r) {
  auto query = http::ParseQuery(r.rawQuery);
  if (!query) return http::Error(w, "invalid query string", 400);
  int64_t seconds = 30;
  if (auto v = http::FirstValue(*query, "seconds"); v && !v->empty()) {
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
    // Rejects trailing text as well as zero and negative values: "10s" stops at the "s" and gets
    // the 400 answer.
    if (ec != std::errc() || p != v->data() + v->size() || seconds <= 0)
      return http::Error(w, "invalid seconds value: " + std::string(*v) + " (want a positive whole number)", 400);
  }
  // The profiler is process-wide: one profile at a time.
  static std::atomic<bool> busy{false};
  // The exchange sets the flag and returns its old value in one step, so of two simultaneous
  // requests just one sees false and goes on.
  if (busy.exchange(true))
    return http::Error(w, "Could not enable CPU profiling: a CPU profile is already running", 500);
  // Declared after the check, so a refused request doesn't clear the flag of the profile that is
  // running. From here on, every return releases it.
  struct Release {
    ~Release() { busy = false; }
  } release;
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (state.enabled)
    return http::Error(w, "Could not enable CPU profiling: the profiler was started outside this endpoint", 500);

  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/zedorazed-cpu-XXXXXX";
  // mkstemp creates the file and writes its final name over the X's in path. The descriptor isn't
  // needed, since the profiler opens the file by name.
  int fd = mkstemp(path.data());
  if (fd < 0) return http::Error(w, "Could not enable CPU profiling: cannot create a temporary file", 500);
  close(fd);
  if (!ProfilerStart(path.c_str())) {
    unlink(path.c_str());
    return http::Error(w, "Could not enable CPU profiling: the profiler did not start", 500);
  }
  // Wait the whole time, or until the client goes away.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min<int64_t>(seconds, 1LL << 32));
  // The predicate is always false and nothing notifies cv, so the wait ends only at the deadline
  // or on a stop request. Capping the time at 2^32 seconds keeps the deadline within a 64-bit
  // nanosecond clock, as about 4.3e18 is below the limit of 9.2e18.
  http::Blocking([&] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, r.stop, deadline, [] { return false; });
  });
  // Stopping writes out the remaining samples, so it must come before the file is read.
  stopProfiler();
  auto data = readFile(path);
  unlink(path.c_str());
  // The client has gone, so nothing is sent; the profiler is already stopped and the file deleted.
  if (r.stop.stop_requested()) return;
  if (!data || data->empty()) return http::Error(w, "Could not read the CPU profile", 500);
  sendProfile(w, "profile", *data);
}

void Symbol(http::ResponseWriter& w, http::Request& r) {
  std::string_view input = r.method == "POST" ? std::string_view(r.body) : std::string_view(r.rawQuery);
  // The 1 is a fixed value telling pprof that symbols can be looked up, not a count of the lines
  // that follow.
  std::string out = "num_symbols: 1\n";
  while (!input.empty()) {
    size_t plus = input.find('+');
    std::string_view word = input.substr(0, plus);
    input = plus == std::string_view::npos ? std::string_view() : input.substr(plus + 1);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    auto a = parseAddress(word);
    // A malformed word is skipped without ending the request: "0x401000+zz+0x402000" still looks
    // up both addresses. An address without a known name adds no line either.
    if (!a) continue;
    if (auto name = symbolize(*a)) {
      // Room for the longest result: "0x", 16 digits and the closing NUL take 19 bytes.
      char hex[24];
      std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(*a));
      out += hex;
      out += ' ';
      out += *name;
      out += '\n';
    }
  }
  setPlain(w);
  w.WriteHeader(200);
  writeBody(w, out);
}

void Trace(http::ResponseWriter& w, http::Request&) {
  http::Error(w,
              "execution tracing is not available: there is no execution tracer for this server; "
              "use /debug/pprof/profile for a CPU profile",
              501);
}

void Vars(http::ResponseWriter& w, http::Request&) {
  boost::json::object mem;
  MallocExtension* ext = tcmalloc();
  mem["Allocator"] = ext ? "tcmalloc" : "system";
  addStatm(mem);
  rusage ru{};
  // Linux reports ru_maxrss in kilobytes, hence the factor. If the call fails, the key is left
  // out.
  if (getrusage(RUSAGE_SELF, &ru) == 0) mem["MaxResidentBytes"] = static_cast<uint64_t>(ru.ru_maxrss) * 1024;
  if (ext) addTcmalloc(mem, ext);

  std::string body;
  // The writer appends to body, so the newline added below must wait until the outer object is
  // closed.
  json::Writer jw(body);
  jw.BeginObject();
  jw.Key("cmdline");
  jw.BeginArray();
  for (auto& a : commandLine()) jw.String(a);
  jw.EndArray();
  jw.Key("memstats");
  jw.Value(mem);
  jw.EndObject();
  body += '\n';
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  writeBody(w, body);
}

// heap and growth have no route of their own: Index picks them out of the path under the prefix.
// mainBase also takes this function's address to find the main program, so it has to stay linked
// into the executable.
void Register(http::ServeMux& mux) {
  mux.Handle(std::string(kPrefix), Index);
  mux.Handle("/debug/pprof/cmdline", Cmdline);
  mux.Handle("/debug/pprof/profile", Profile);
  mux.Handle("/debug/pprof/symbol", Symbol);
  mux.Handle("/debug/pprof/trace", Trace);
  mux.Handle("/debug/vars", Vars);
}

}  // namespace debug

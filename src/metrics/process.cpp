// The standard process metrics, read from /proc at each collection (Linux).
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "metrics/metrics.h"

namespace metrics {
namespace {

// One reading of /proc/self/stat, scaled to seconds and bytes except for startTicks, which counts
// from boot and becomes a date only once the boot time is added.
struct ProcStat {
  double cpuSeconds = 0;
  double startTicks = 0;  // clock ticks after boot
  double virtualBytes = 0;
  double residentBytes = 0;
};

// Reads to the end of the stream without asking for a size first, because files under /proc report
// a size of 0. Only a failed open gives nullopt; an empty file gives an empty string.
std::optional<std::string> readFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// /proc/self/stat: the command name in parentheses may hold spaces and parentheses, so the fields
// are counted from the last ")". After it come field 3 (state) onwards.
std::optional<ProcStat> readStat() {
  auto text = readFile("/proc/self/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  std::vector<std::string> f;  // f[0] is field 3
  for (std::string w; in >> w;) f.push_back(w);
  // The last field used is 24, which sits at f[21], so 22 entries are the least that keeps every
  // lookup below in range.
  if (f.size() < 22) return std::nullopt;
  auto field = [&](int n) { return std::strtod(f[n - 3].c_str(), nullptr); };
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  ProcStat s;
  // Fields 14 and 15 are user and system time in clock ticks: at 100 ticks a second, 250 and 50
  // make 3 seconds.
  s.cpuSeconds = (field(14) + field(15)) / ticks;
  s.startTicks = field(22);
  s.virtualBytes = field(23);
  // Field 24 counts pages, unlike field 23, which is in bytes already.
  s.residentBytes = field(24) * page;
  return s;
}

std::optional<double> bootTime() {
  auto text = readFile("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // The prefix with its space is 6 characters long, so the number starts at offset 6.
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return std::nullopt;
}

std::optional<double> openFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  double n = 0;
  while (dirent* e = readdir(d)) {
    // Skips "." and ".."; the other entries are named after descriptor numbers.
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

class ProcessCollector : public Collector {
 public:
  // The start time cannot change while the process runs, so it is worked out once here. If either
  // reading fails it stays empty, and Collect leaves that metric out.
  ProcessCollector() {
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto st = readStat();
    auto boot = bootTime();
    if (st && boot) startTime_ = *boot + st->startTicks / ticks;
  }

  std::vector<Desc> Describe() const override {
    std::vector<Desc> d;
    for (auto& m : kMetrics) d.push_back(Desc{m.name, m.help, m.type, {}, {}, {}});
    return d;
  }

  void Collect(std::vector<Family>& out) const override {
    auto add = [&](int i, double v) {
      out.push_back(Family{kMetrics[i].name, kMetrics[i].help, kMetrics[i].type, {Series{{}, v}}});
    };
    // A failed reading drops its metrics from this collection instead of reporting zeros, which
    // would look like real values.
    if (auto st = readStat()) {
      add(0, st->cpuSeconds);
      add(1, st->residentBytes);
      add(2, st->virtualBytes);
    }
    if (auto n = openFds()) add(3, *n);
    rlimit rl{};
    // This is the soft limit, the one the process runs into. No limit is reported as infinity, not
    // as the large integer that stands for it.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
      add(4, rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity() : static_cast<double>(rl.rlim_cur));
    if (startTime_) add(5, *startTime_);
  }

 private:
  struct Metric {
    const char* name;
    const char* help;
    Type type;
  };
  // Collect picks entries by position, 0 to 5, so reordering or inserting here means changing the
  // indexes there too.
  static constexpr Metric kMetrics[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time of the process in seconds.", Type::kCounter},
      {"process_resident_memory_bytes", "Resident memory size of the process in bytes.", Type::kGauge},
      {"process_virtual_memory_bytes", "Virtual memory size of the process in bytes.", Type::kGauge},
      {"process_open_fds", "Number of open file descriptors of the process.", Type::kGauge},
      {"process_max_fds", "Limit on the number of open file descriptors of the process.", Type::kGauge},
      {"process_start_time_seconds", "Start time of the process in seconds since the Unix epoch.", Type::kGauge},
  };
  std::optional<double> startTime_;
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

}  // namespace metrics

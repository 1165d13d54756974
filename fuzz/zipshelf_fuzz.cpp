// Builds the archive store over arbitrary bytes and opens, stats, seeks and reads every entry: no input
// may crash, hang or read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zipshelf/zipshelf.h"

namespace {

class memReader : public zipshelf::ReaderAt {
 public:
  memReader(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data), size) {}
  std::pair<int64_t, base::Err> ReadAt(std::span<char> buf, int64_t off) const override {
    if (off < 0) return {0, base::Err::New("negative offset")};
    if (static_cast<uint64_t>(off) >= data_.size()) return {0, base::ErrEOF};
    size_t n = std::min(buf.size(), data_.size() - size_t(off));
    std::memcpy(buf.data(), data_.data() + off, n);
    return {int64_t(n), n < buf.size() ? base::ErrEOF : base::Err()};
  }

 private:
  std::string data_;  // a copy, so that reads past the input are caught by the sanitizer
};

// Reads at most limit bytes; a read must never claim more than it was given.
void drain(zipshelf::File& f, size_t limit) {
  char buf[4096];
  size_t total = 0;
  while (total < limit) {
    auto [n, err] = f.Read(buf);
    if (n > int64_t(sizeof buf)) __builtin_trap();
    if (n > 0) total += size_t(n);
    if (err || n <= 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [store, err] = zipshelf::ZipFSOver(std::make_shared<memReader>(data, size), int64_t(size));
  if (err) return 0;
  for (const std::string& name : zipshelf::Names(*store)) {
    auto [f, oerr] = store->Open(name);
    if (oerr) continue;
    auto [info, serr] = f->Stat();
    if (serr) __builtin_trap();
    // A directory lists nothing; a file is no directory.
    auto [list, derr] = f->Readdir(-1);
    if (info.IsDir() ? derr || !list.empty() : derr != zipshelf::ErrNotDir) __builtin_trap();
    drain(*f, 1 << 22);
    if (!info.IsDir()) {
      // A seek either fails (compressed entries cannot) or lands where it was asked to.
      auto [middle, merr] = f->Seek(info.size / 2, 0);
      if (!merr && middle != info.size / 2) __builtin_trap();
      drain(*f, 1 << 16);
      auto [last, lerr] = f->Seek(-1, 2);
      if (!lerr && last != info.size - 1) __builtin_trap();
      drain(*f, 16);
      if (auto* r = dynamic_cast<zipshelf::ReaderAt*>(f.get())) {
        char buf[64];
        for (int64_t off : {info.size / 3, info.size - 1}) {
          auto [n, rerr] = r->ReadAt(buf, off);
          if (n < 0 || n > int64_t(sizeof buf)) __builtin_trap();
        }
      }
    }
    // A compressed entry's close reports its stream's end (a checksum error, say): any result is valid.
    static_cast<void>(f->Close());
  }
  // The root is always there.
  auto [root, rerr] = store->Open("/");
  if (rerr || !root) __builtin_trap();
  store->Close();
  return 0;
}

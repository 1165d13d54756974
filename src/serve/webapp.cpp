#include "serve/webapp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace webapp {
namespace {

// Random access to bytes in memory.
class memoryReader final : public zipshelf::ReaderAt {
 public:
  explicit memoryReader(std::string_view bytes) : bytes_(bytes) {}
  std::pair<int64_t, base::Err> ReadAt(std::span<char> buf, int64_t off) const override {
    if (off < 0 || static_cast<size_t>(off) >= bytes_.size()) return {0, base::ErrEOF};
    size_t n = std::min(buf.size(), bytes_.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), bytes_.data() + off, n);
    return {static_cast<int64_t>(n), n < buf.size() ? base::ErrEOF : base::Err{}};
  }

 private:
  std::string_view bytes_;
};

}  // namespace

std::shared_ptr<zipshelf::FileSystem> Store() {
  static const std::shared_ptr<zipshelf::FileSystem> store = [] {
    auto [fs, err] =
        zipshelf::ZipFSOver(std::make_shared<memoryReader>(kArchive), static_cast<int64_t>(kArchive.size()));
    // The archive is made by the library's own build: a fault here is a fault of that build.
    if (err) {
      base::Log("the documentation app carried in the library: " + err.Text());
      std::abort();
    }
    return fs;
  }();
  return store;
}

}  // namespace webapp

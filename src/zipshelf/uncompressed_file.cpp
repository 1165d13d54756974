// Stored entries: a bounded section of the archive with its own position, and the opener that finds
// an entry's data through its local header.
#include "zipshelf/internal.h"

namespace zipshelf {
namespace {

constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr int64_t kLocalHeaderLen = 30;

// A section reader over [base, limit) of r: every read is a positional read at an absolute offset.
class uncompressedFile : public File, public ReaderAt {
 public:
  uncompressedFile(std::shared_ptr<const ReaderAt> r, int64_t base, int64_t n, std::shared_ptr<const zipFile> f)
      : r_(std::move(r)), base_(base), limit_(base + n), position_(base), zipFile_(std::move(f)) {}

  std::pair<int64_t, Err> Read(std::span<char> buf) override {
    if (position_ >= limit_) return {0, base::ErrEOF};
    if (static_cast<int64_t>(buf.size()) > limit_ - position_) buf = buf.first(size_t(limit_ - position_));
    auto [n, err] = r_->ReadAt(buf, position_);
    position_ += n;
    return {n, err};
  }

  std::pair<int64_t, Err> ReadAt(std::span<char> buf, int64_t off) const override {
    if (off < 0 || off >= Size()) return {0, base::ErrEOF};
    bool cut = static_cast<int64_t>(buf.size()) > Size() - off;
    if (cut) buf = buf.first(size_t(Size() - off));
    auto [n, err] = r_->ReadAt(buf, base_ + off);
    if (!err && cut) err = base::ErrEOF;
    return {n, err};
  }

  // The entry's bytes lie in the executable as they are: the content server can send them directly.
  std::optional<Region> FileRegion() const override {
    auto r = r_->FileRegion();
    if (r) r->offset += base_;
    return r;
  }

  std::pair<int64_t, Err> Seek(int64_t offset, int whence) override {
    int64_t from;
    switch (whence) {
      case 0: from = base_; break;
      case 1: from = position_; break;
      case 2: from = limit_; break;
      default: return {0, errWhence};
    }
    int64_t target;
    if (__builtin_add_overflow(from, offset, &target) || target < base_) return {0, errOffset};
    position_ = target;  // beyond the end is allowed; reads there give end-of-file
    return {target - base_, {}};
  }

  int64_t Size() const { return limit_ - base_; }

  std::pair<std::vector<FileInfo>, Err> Readdir(int) override { return {{}, ErrNotDir}; }
  std::pair<FileInfo, Err> Stat() override { return {entryInfo(*zipFile_), Err()}; }
  // Nothing to release; the section stays readable.
  Err Close() override { return {}; }

 private:
  std::shared_ptr<const ReaderAt> r_;
  int64_t base_, limit_, position_;
  std::shared_ptr<const zipFile> zipFile_;
};

}  // namespace

std::unique_ptr<File> newUncompressedFile(std::shared_ptr<const ReaderAt> r, int64_t base, int64_t n,
                                          std::shared_ptr<const zipFile> f) {
  return std::make_unique<uncompressedFile>(std::move(r), base, n, std::move(f));
}

std::pair<int64_t, Err> fileOpener::dataOffset() const {
  // The local header's name and extra lengths may differ from the central directory's.
  if (zipFile_->headerOffset > uint64_t(ReaderAt_->Size())) return {0, ErrFormat};
  char h[kLocalHeaderLen];
  auto [n, err] = ReaderAt_->ReadAt(h, int64_t(zipFile_->headerOffset));
  if (n != kLocalHeaderLen) return {0, err && err != base::ErrEOF ? err : ErrFormat};
  if (le32(h) != kLocalSignature) return {0, ErrFormat};
  return {int64_t(zipFile_->headerOffset) + kLocalHeaderLen + le16(h + 26) + le16(h + 28), {}};
}

std::pair<std::unique_ptr<File>, Err> fileOpener::Open() const {
  auto [off, err] = dataOffset();
  if (err) return {nullptr, err};
  const uint64_t avail = uint64_t(ReaderAt_->Size() - std::min(off, ReaderAt_->Size()));
  if (zipFile_->method == 0) {
    // An entry whose bytes run past the end of the archive is truncated: refused here rather than
    // served short of the size that Stat reports.
    if (zipFile_->uncompressedSize > avail) return {nullptr, ErrFormat};
    return {newUncompressedFile(ReaderAt_, off, int64_t(zipFile_->uncompressedSize), zipFile_), Err()};
  }
  if (zipFile_->method != 8) return {nullptr, ErrAlgorithm};
  if (zipFile_->compressedSize > avail) return {nullptr, ErrFormat};
  return newCompressedFile(ReaderAt_, off, zipFile_);
}

}  // namespace zipshelf

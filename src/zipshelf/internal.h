// Pieces shared by the asset store's own files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zipshelf/zipshelf.h"

namespace zipshelf {

using base::Err;

extern const Err errCompressedSeek;  // "seek on compressed file"
extern const Err errReadOnDir;       // "cannot read on directory"
extern const Err errSeekOnDir;       // "cannot seek on directory"
extern const Err errWhence;          // "Seek: invalid whence"
extern const Err errOffset;          // "Seek: invalid offset"
extern const Err errUnexpectedEOF;   // "unexpected EOF"

// Bytes of the tail block that is searched for the end-of-central-directory record.
inline constexpr int64_t kTailBlock = 65 * 1024;
inline constexpr int64_t kEndRecordLen = 22;

// Little-endian field readers over raw bytes.
inline uint16_t le16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint16_t(b[0] | b[1] << 8);
}
inline uint32_t le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline uint64_t le64(const char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// The offset in b of the last end-of-central-directory record whose comment fits in b, or -1.
int64_t findSignatureInBlock(std::string_view b);

// An operating-system error as "<op> <path>: <description>" ("open assets/x: permission denied").
Err osError(std::string_view op, std::string_view path, int errnum);

// What the archive store holds of the file it reads, to close it with the store.
class closer {
 public:
  virtual ~closer() = default;
  virtual void Close() = 0;
};

// A file of size bytes opened for positional reads; Close makes later reads fail with
// base::ErrClosed. It is also mapped read-only, when it can be, so that the content server can
// send small bodies from memory; the mapping stays until the object goes.
class binaryFile : public ReaderAt, public closer {
 public:
  binaryFile(int fd, std::string path, int64_t size);
  ~binaryFile() override;
  std::pair<int64_t, Err> ReadAt(std::span<char> buf, int64_t off) const override;
  std::optional<base::Region> FileRegion() const override {
    int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) return std::nullopt;
    return base::Region{fd, 0, mapped_};
  }
  void Close() override;

 private:
  std::atomic<int> fd_;
  std::string path_;
  const char* mapped_ = nullptr;
  size_t mappedLen_ = 0;
};

// The bytes [base, base+n) of r, seen as offsets 0..n.
class sectionView : public ReaderAt {
 public:
  sectionView(std::shared_ptr<const ReaderAt> r, int64_t base, int64_t n) : r_(std::move(r)), base_(base), n_(n) {}
  std::pair<int64_t, Err> ReadAt(std::span<char> buf, int64_t off) const override;
  std::optional<base::Region> FileRegion() const override {
    auto r = r_->FileRegion();
    if (r) r->offset += base_;
    return r;
  }
  int64_t Size() const { return n_; }

 private:
  std::shared_ptr<const ReaderAt> r_;
  int64_t base_, n_;
};

// One entry of the central directory.
struct zipFile {
  std::string name;
  uint16_t creatorVersion = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t headerOffset = 0;  // of the local file header
  uint32_t externalAttrs = 0;
  base::Time modTime;
  uint32_t mode = 0;  // the mode word, from the attributes and the name
};

// Reads the central directory of the archive of size bytes at the start of view, whose end record is the
// one at offset endOffset of view. Errors: ErrFormat for anything malformed, or the read's error.
Err readCentralDirectory(const ReaderAt& view, int64_t size, int64_t endOffset, std::vector<zipFile>& out);

// The mode word of Unix st_mode bits.
uint32_t modeFromUnix(uint32_t m);
// The time of MS-DOS date and time fields, read as UTC; out-of-range fields carry over.
base::Time fromMSDOS(uint16_t date, uint16_t time);

// The file info of an archive entry.
FileInfo entryInfo(const zipFile& f);
// The file info shared by every archive directory.
const FileInfo& fileinfo();

// One value of the name table.
class opener {
 public:
  virtual ~opener() = default;
  virtual std::pair<std::unique_ptr<File>, Err> Open() const = 0;
};

// Every directory of the archive tree.
class dir : public opener {
 public:
  std::pair<std::unique_ptr<File>, Err> Open() const override;
  static const std::shared_ptr<const dir>& Shared();
};

// A file entry over the shared archive view.
class fileOpener : public opener, public ReaderAt {
 public:
  fileOpener(std::shared_ptr<const sectionView> r, std::shared_ptr<const zipFile> f)
      : ReaderAt_(std::move(r)), zipFile_(std::move(f)) {}
  std::pair<std::unique_ptr<File>, Err> Open() const override;
  std::pair<int64_t, Err> ReadAt(std::span<char> buf, int64_t off) const override {
    return ReaderAt_->ReadAt(buf, off);
  }

 private:
  // The offset of the entry's data, from its local header, read on the first open that succeeds.
  std::pair<int64_t, Err> dataOffset() const;

  std::shared_ptr<const sectionView> ReaderAt_;
  std::shared_ptr<const zipFile> zipFile_;
  mutable std::atomic<int64_t> dataOffset_{-1};  // -1 until the local header has been read
};

// The file kinds that fileOpener hands out: a stored entry's n bytes at base of r, and a Deflate
// entry's stream whose compressed bytes start at base of r.
std::unique_ptr<File> newUncompressedFile(std::shared_ptr<const ReaderAt> r, int64_t base, int64_t n,
                                          std::shared_ptr<const zipFile> f);
std::pair<std::unique_ptr<File>, Err> newCompressedFile(std::shared_ptr<const ReaderAt> r, int64_t base,
                                                        std::shared_ptr<const zipFile> f);

}  // namespace zipshelf

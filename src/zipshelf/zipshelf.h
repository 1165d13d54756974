// The asset store: the read-only file tree of pages, scripts and documentation that the server hands out.
//
// In a release the tree is a ZIP archive appended to the server's own executable; without one it is a
// directory on disk. Names are "/"-rooted slash paths ("/web/index.html"). The archive store reads the
// executable only through positional reads of one shared handle, so any number of files may be read
// at the same time; stored entries stream straight from the executable, Deflate entries through zlib.
// After construction a store is read-only: Open may run from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/err.h"
#include "base/io.h"
#include "base/time.h"

namespace zipshelf {

// Mode word bits (as a platform file mode): the type flags sit in the high bits, the Unix permission
// bits in the low nine.
inline constexpr uint32_t kModeDir = 0x80000000u;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeSetuid = 1u << 23;
inline constexpr uint32_t kModeSetgid = 1u << 22;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeSticky = 1u << 20;
inline constexpr uint32_t kModePerm = 0777;

// What Stat returns; a plain record.
struct FileInfo {
  std::string name;    // Name(): the last element of the path
  int64_t size = 0;    // Size()
  uint32_t mode = 0;   // Mode(): kModeDir is the directory flag, low 9 bits the permissions
  base::Time modTime;  // ModTime(); zero value for archive directories
  bool IsDir() const { return mode & kModeDir; }
};

// An asset file. Read gives base::ErrEOF at the end; Seek's whence is 0 (start), 1 (current), 2 (end).
class File : public base::ReadSeeker {
 public:
  // count > 0: at most count entries, and base::ErrEOF once the listing is exhausted;
  // count <= 0: all remaining entries and no error.
  [[nodiscard]] virtual std::pair<std::vector<FileInfo>, base::Err> Readdir(int count) = 0;
  [[nodiscard]] virtual std::pair<FileInfo, base::Err> Stat() = 0;
  virtual base::Err Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // name must begin with "/"; anything else, and any name not in the store, gives base::ErrNotExist.
  [[nodiscard]] virtual std::pair<std::unique_ptr<File>, base::Err> Open(std::string_view name) = 0;
  // Releases the store; afterwards Open gives base::ErrClosed. Not synchronised with Open.
  virtual void Close() = 0;
};

// The store's fixed errors (compared by identity).
extern const base::Err ErrLocateZip;  // "could not locate zip file, no end-of-central-directory signature found"
extern const base::Err ErrNotDir;     // "not a directory": Readdir on a file
// Errors of the ZIP reader.
extern const base::Err ErrFormat;     // "zip: not a valid zip file"
extern const base::Err ErrAlgorithm;  // "zip: unsupported compression algorithm"
extern const base::Err ErrChecksum;   // "zip: checksum error"

// Random access to a byte range: ReadAt fills buf from offset off; it returns fewer bytes only at the
// end of the range, together with base::ErrEOF, or with the error that stopped it. Safe to call from
// many threads at once. Stored archive files offer it too (reach it with dynamic_cast).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  [[nodiscard]] virtual std::pair<int64_t, base::Err> ReadAt(std::span<char> buf, int64_t off) const = 0;
  // Where offset 0 of this reader lies in an open file, when it is a plain file region.
  virtual std::optional<base::Region> FileRegion() const { return std::nullopt; }
};

// Tries the archive appended to the running executable, else logs
// "<error>, falling back to local directory <quoted dir>" and returns the directory store for
// fallbackDir. Never fails.
std::shared_ptr<FileSystem> Init(const std::string& fallbackDir);
// The archive store over the running executable (/proc/self/exe).
[[nodiscard]] std::pair<std::shared_ptr<FileSystem>, base::Err> ZipFS();
// The same over any file.
[[nodiscard]] std::pair<std::shared_ptr<FileSystem>, base::Err> ZipFSAt(const std::string& path);
// The same over the size bytes of r, which stand for a whole file (the archive sits at their end).
[[nodiscard]] std::pair<std::shared_ptr<FileSystem>, base::Err> ZipFSOver(std::shared_ptr<const ReaderAt> r,
                                                                          int64_t size);
// The directory store: names are cleaned as rooted slash paths (".." never climbs out) and joined to
// dir, which a relative path resolves against the working directory at each Open.
std::shared_ptr<FileSystem> Dir(const std::string& dir);

// The keys of an archive store's name table, each with a leading "/" ("/" for the root), sorted;
// empty for other stores and for a closed one.
std::vector<std::string> Names(const FileSystem& fs);

}  // namespace zipshelf

// The archive store: locating the archive at the end of a file and the name table over its entries.
#include "zipshelf/zipshelf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/log.h"
#include "zipshelf/internal.h"

namespace zipshelf {

// Finds a ZIP archive that ends a larger file and serves its entries by name. newZipFS reads the
// tail of the file, works out from the end record where the archive starts, and hands a view of
// that range to readCentralDirectory; buildTable turns the entries into a hash table, which Open
// then only looks up. From ZipFSAt, one binaryFile is both the reader under the view and the
// closer the store holds, so closing the store ends reads through that view as well.
const Err ErrLocateZip = Err::New("could not locate zip file, no end-of-central-directory signature found");
const Err ErrNotDir = Err::New("not a directory");
const Err ErrFormat = Err::New("zip: not a valid zip file");
const Err ErrAlgorithm = Err::New("zip: unsupported compression algorithm");
const Err ErrChecksum = Err::New("zip: checksum error");
const Err errCompressedSeek = Err::New("seek on compressed file");
const Err errReadOnDir = Err::New("cannot read on directory");
const Err errSeekOnDir = Err::New("cannot seek on directory");
const Err errWhence = Err::New("Seek: invalid whence");
const Err errOffset = Err::New("Seek: invalid offset");
const Err errUnexpectedEOF = Err::New("unexpected EOF");

// The error number is a parameter, so a caller that must clean up first can save errno before
// another call overwrites it.
Err osError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += base::SysText(errnum);
  return Err::New(std::move(text));
}

// Uses pread, which leaves the descriptor's file position alone, so concurrent reads do not
// disturb each other. An empty buffer gives 0 bytes and no error while the file is open.
std::pair<int64_t, Err> binaryFile::ReadAt(std::span<char> buf, int64_t off) const {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return {0, base::ErrClosed};
  if (off < 0) return {0, osError("read", path_, EINVAL)};
  size_t done = 0;
  while (done < buf.size()) {
    // pread may deliver less than asked for, so each round continues at off + done until the
    // buffer is full.
    ssize_t n = pread(fd, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Close may run on another thread after fd was loaded; the bad descriptor is then reported
      // as a closed file.
      if (errno == EBADF) return {int64_t(done), base::ErrClosed};
      return {int64_t(done), osError("read", path_, errno)};
    }
    if (n == 0) return {int64_t(done), base::ErrEOF};
    done += size_t(n);
  }
  return {int64_t(done), {}};
}

binaryFile::binaryFile(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)) {
  if (size <= 0) return;
  void* p = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return;  // reads and sendfile still work
  mapped_ = static_cast<const char*>(p);
  mappedLen_ = size_t(size);
}

// The mapping is released here and not in Close, so pointers into it stay valid as long as the
// object lives.
binaryFile::~binaryFile() {
  Close();
  if (mapped_) munmap(const_cast<char*>(mapped_), mappedLen_);
}

void binaryFile::Close() {
  // The exchange hands the descriptor to one caller only, so a repeated Close, including the
  // destructor's, does nothing.
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::pair<int64_t, Err> sectionView::ReadAt(std::span<char> buf, int64_t off) const {
  if (off < 0) return {0, errOffset};
  if (off >= n_) return {0, base::ErrEOF};
  // With n_ = 100, off = 90 and a 20-byte buffer, the read is cut to 10 bytes and returns them
  // with ErrEOF. A read that ends exactly at 100 is not cut.
  bool cut = static_cast<int64_t>(buf.size()) > n_ - off;
  if (cut) buf = buf.first(size_t(n_ - off));
  auto [n, err] = r_->ReadAt(buf, base_ + off);
  if (!err && cut) err = base::ErrEOF;
  return {n, err};
}

namespace {

// Together with std::equal_to<>, the transparent hash lets find take a string_view without
// building a std::string.
struct nameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using nameTable = std::unordered_map<std::string, std::shared_ptr<const opener>, nameHash, std::equal_to<>>;

class zipshelfFS : public FileSystem {
 public:
  zipshelfFS(std::shared_ptr<closer> binary, nameTable files) : binary_(std::move(binary)), files_(std::move(files)) {}

  std::pair<std::unique_ptr<File>, Err> Open(std::string_view name) override {
    if (!binary_) return {nullptr, base::ErrClosed};
    if (name.empty() || name[0] != '/') return {nullptr, base::ErrNotExist};
    // Looked up literally: the router has cleaned the path already, and a trailing "/" misses.
    auto it = files_.find(name.substr(1));
    if (it == files_.end()) return {nullptr, base::ErrNotExist};
    return it->second->Open();
  }

  void Close() override {
    if (!binary_) return;
    // Closed explicitly because views can still share ownership of the same object, so dropping
    // this pointer alone might leave the descriptor open. The null pointer afterwards marks the
    // store as closed.
    binary_->Close();
    binary_.reset();
    files_.clear();
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    if (!binary_) return out;
    for (const auto& [k, v] : files_) out.push_back("/" + k);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::shared_ptr<closer> binary_;
  nameTable files_;
};

// The name table: the root, each file entry, and every leading directory of each file entry; later
// entries overwrite earlier ones.
nameTable buildTable(const std::shared_ptr<const sectionView>& view, std::vector<zipFile>& entries) {
  nameTable files;
  const auto& shared = dir::Shared();
  files.emplace("", shared);
  for (auto& e : entries) {
    // Explicit directory entries are skipped; so is an empty name, which would replace the root.
    if (e.name.empty() || e.name.back() == '/') continue;
    // Copied before the entry is moved from, since the name is still needed for the keys below.
    std::string name = e.name;
    auto f = std::make_shared<const zipFile>(std::move(e));
    files.insert_or_assign(name, std::make_shared<const fileOpener>(view, std::move(f)));
    // For "a/b/c.js" this adds "a" and "a/b", all pointing to the one shared directory opener.
    for (size_t i = name.find('/'); i != std::string::npos; i = name.find('/', i + 1))
      files.insert_or_assign(name.substr(0, i), shared);
  }
  return files;
}

// Lets a store over a caller's reader hold a non-null closer, which Open needs, without closing
// that reader.
class noClose : public closer {
 public:
  void Close() override {}
};

std::pair<std::shared_ptr<FileSystem>, Err> newZipFS(std::shared_ptr<const ReaderAt> file, int64_t size,
                                                     std::shared_ptr<closer> binary) {
  size = std::max<int64_t>(size, 0);
  const int64_t len = std::min(size, kTailBlock);
  std::string b(size_t(len), '\0');
  auto [n, err] = file->ReadAt(b, size - len);
  // A short read that merely hit the end becomes errUnexpectedEOF, because the given size promised
  // these bytes.
  if (n != len) return {nullptr, err && err != base::ErrEOF ? err : errUnexpectedEOF};

  const int64_t o = findSignatureInBlock(b);
  if (o < 0) return {nullptr, ErrLocateZip};
  const int64_t cdSize = le32(b.data() + o + 12);
  const int64_t cdOffset = le32(b.data() + o + 16);
  // The archive: its entries, the central directory, and the end record with whatever follows it.
  const int64_t archiveLen = cdOffset + cdSize + (len - o);
  // Offsets in the archive count from its own start, not the file's. In a 10000-byte file with
  // cdOffset 3000, cdSize 500 and a 22-byte end record, archiveLen is 3522 and the archive starts
  // at 6478.
  const int64_t start = size - archiveLen;
  if (start < 0) return {nullptr, ErrFormat};

  auto view = std::make_shared<const sectionView>(std::move(file), start, archiveLen);
  std::vector<zipFile> entries;
  if (Err e = readCentralDirectory(*view, archiveLen, cdOffset + cdSize, entries)) return {nullptr, e};
  return {std::make_shared<zipshelfFS>(std::move(binary), buildTable(view, entries)), {}};
}

}  // namespace

std::pair<std::shared_ptr<FileSystem>, Err> ZipFSAt(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, osError("open", path, errno)};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first, as close may change errno.
    int e = errno;
    ::close(fd);
    return {nullptr, osError("stat", path, e)};
  }
  // The object owns fd from here on, so if newZipFS fails, releasing the last reference closes it.
  auto file = std::make_shared<binaryFile>(fd, path, st.st_size);
  return newZipFS(file, st.st_size, file);
}

std::pair<std::shared_ptr<FileSystem>, Err> ZipFS() { return ZipFSAt("/proc/self/exe"); }

std::pair<std::shared_ptr<FileSystem>, Err> ZipFSOver(std::shared_ptr<const ReaderAt> r, int64_t size) {
  return newZipFS(std::move(r), size, std::make_shared<noClose>());
}

std::shared_ptr<FileSystem> Init(const std::string& fallbackDir) {
  auto [fs, err] = ZipFS();
  // Any error leads to the fallback, a malformed archive as well as a missing one.
  if (!err) return fs;
  base::Log(err.Text() + ", falling back to local directory " + base::Quote(fallbackDir));
  return Dir(fallbackDir);
}

std::vector<std::string> Names(const FileSystem& fs) {
  if (auto z = dynamic_cast<const zipshelfFS*>(&fs)) return z->Names();
  return {};
}

}  // namespace zipshelf

// Directories: the shared directory of the archive tree, and the directory store on disk that serves
// when the executable carries no archive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zipshelf/internal.h"

namespace zipshelf {
namespace {

// The file that dir hands out: no data, no position, no entries.
class dirFile : public File {
 public:
  std::pair<int64_t, Err> Read(std::span<char>) override { return {-1, errReadOnDir}; }
  std::pair<int64_t, Err> Seek(int64_t, int) override { return {-1, errSeekOnDir}; }
  std::pair<std::vector<FileInfo>, Err> Readdir(int) override { return {{}, {}}; }
  std::pair<FileInfo, Err> Stat() override { return {fileinfo(), {}}; }
  Err Close() override { return {}; }
};

FileInfo infoFromStat(std::string name, const struct stat& st) {
  return FileInfo{.name = std::move(name),
                  .size = st.st_size,
                  .mode = modeFromUnix(st.st_mode),
                  .modTime = base::FromUnix(st.st_mtim.tv_sec, int32_t(st.st_mtim.tv_nsec))};
}

// The last element of a slash path, trailing slashes ignored ("/" for the root).
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// A file of the operating system, as the directory store opens it.
class osFile : public File {
 public:
  osFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~osFile() override { release(); }

  std::pair<int64_t, Err> Read(std::span<char> buf) override {
    if (fd_ < 0) return {0, base::ErrClosed};
    if (buf.empty()) return {0, {}};
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {n, {}};
      if (n == 0) return {0, base::ErrEOF};
      if (errno != EINTR) return {0, osError("read", path_, errno)};
    }
  }

  std::pair<int64_t, Err> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return {0, base::ErrClosed};
    if (whence < 0 || whence > 2) return {0, osError("seek", path_, EINVAL)};
    off_t pos = ::lseek(fd_, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
    if (pos < 0) return {0, osError("seek", path_, errno)};
    return {pos, {}};
  }

  std::pair<std::vector<FileInfo>, Err> Readdir(int count) override {
    std::vector<FileInfo> out;
    if (fd_ < 0) return {out, base::ErrClosed};
    if (!dir_) {
      // A stream of its own, so that the listing does not move the file's position.
      int dfd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0) return {out, osError("readdir", path_, errno)};
      dir_ = ::fdopendir(dfd);
      if (!dir_) {
        int e = errno;
        ::close(dfd);
        return {out, osError("readdir", path_, e)};
      }
    }
    while (count <= 0 || static_cast<int>(out.size()) < count) {
      errno = 0;
      dirent* d = ::readdir(dir_);
      if (!d) {
        if (errno != 0) return {out, osError("readdir", path_, errno)};
        break;
      }
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir_), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while listing
        return {out, osError("lstat", path_ + "/" + std::string(name), errno)};
      }
      out.push_back(infoFromStat(std::string(name), st));
    }
    if (count > 0 && out.empty()) return {out, base::ErrEOF};
    return {out, {}};
  }

  std::pair<FileInfo, Err> Stat() override {
    if (fd_ < 0) return {{}, base::ErrClosed};
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return {{}, osError("stat", path_, errno)};
    return {infoFromStat(baseName(path_), st), {}};
  }

  Err Close() override {
    if (fd_ < 0) return base::ErrClosed;
    release();
    return {};
  }

 private:
  void release() {
    if (dir_) ::closedir(dir_);
    dir_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  std::string path_;
  DIR* dir_ = nullptr;
};

// Resolves "." and "..", collapses doubled slashes and roots the result at "/", so that the joined
// path never leaves the directory; a trailing slash is dropped.
std::string cleanRooted(std::string_view name) {
  std::string out = "/";
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view seg = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out += '/';
    out += seg;
  }
  return out;
}

class httpDir : public FileSystem {
 public:
  explicit httpDir(std::string dir) : dir_(std::move(dir)) {}

  std::pair<std::unique_ptr<File>, Err> Open(std::string_view name) override {
    if (name.empty() || name[0] != '/') return {nullptr, base::ErrNotExist};
    std::string path = dir_.empty() ? "." : dir_;
    std::string clean = cleanRooted(name);
    if (clean.size() > 1) path += clean;
    // The operating system stops at a NUL byte and would open a different file.
    if (path.find('\0') != std::string::npos) return {nullptr, osError("open", path, EINVAL)};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // ENOTDIR: a leading part of the path is a regular file, so the name cannot exist.
      if (errno == ENOENT || errno == ENOTDIR) return {nullptr, base::ErrNotExist};
      return {nullptr, osError("open", path, errno)};
    }
    return {std::make_unique<osFile>(fd, std::move(path)), Err()};
  }

  void Close() override {}

 private:
  std::string dir_;
};

}  // namespace

std::pair<std::unique_ptr<File>, Err> dir::Open() const { return {std::make_unique<dirFile>(), Err()}; }

const std::shared_ptr<const dir>& dir::Shared() {
  static const std::shared_ptr<const dir> shared = std::make_shared<const dir>();
  return shared;
}

std::shared_ptr<FileSystem> Dir(const std::string& dir) { return std::make_shared<httpDir>(dir); }

}  // namespace zipshelf

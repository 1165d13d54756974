// Deflate entries: a forward-only stream through zlib's raw inflate, checked against the entry's
// size and CRC-32 at its end.
#include <zlib.h>

#include <array>

#include "zipshelf/internal.h"

namespace zipshelf {
namespace {

const Err errCorrupt = Err::New("flate: corrupt input");

class compressedFile : public File {
 public:
  compressedFile(std::shared_ptr<const ReaderAt> r, int64_t base, std::shared_ptr<const zipFile> f)
      : r_(std::move(r)), next_(base), remaining_(int64_t(f->compressedSize)), zipFile_(std::move(f)) {}
  ~compressedFile() override {
    if (!closed_) inflateEnd(&zs_);
  }

  Err Init() {
    if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return Err::New("zip: cannot start decompression");
    return {};
  }

  std::pair<int64_t, Err> Read(std::span<char> buf) override {
    if (closed_) return {0, base::ErrClosed};
    if (end_) return {0, end_};
    if (buf.empty()) return {0, {}};
    if (buf.size() > UINT32_MAX) buf = buf.first(UINT32_MAX);
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs_.avail_out = uInt(buf.size());
    bool done = false;
    while (zs_.avail_out == buf.size()) {  // until something comes out
      if (zs_.avail_in == 0 && remaining_ > 0) {
        if (Err err = fill()) {
          end_ = err;
          break;
        }
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done = true;
        break;
      }
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0 && remaining_ == 0) {
        end_ = errUnexpectedEOF;  // the compressed bytes end before the stream does
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        end_ = errCorrupt;
        break;
      }
    }
    int64_t n = int64_t(buf.size() - zs_.avail_out);
    // Nothing beyond the entry's size is delivered: more data than recorded is a malformed entry.
    if (uint64_t(n) > zipFile_->uncompressedSize - delivered_) {
      n = int64_t(zipFile_->uncompressedSize - delivered_);
      if (!end_) end_ = ErrFormat;
    }
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buf.data()), uInt(n));
    delivered_ += uint64_t(n);
    if (!end_ && done) {
      if (delivered_ != zipFile_->uncompressedSize)
        end_ = ErrFormat;
      else if (crc_ != zipFile_->crc32)
        end_ = ErrChecksum;
      else
        end_ = base::ErrEOF;
    }
    // Failures come with the bytes of the same read; the end of the data is reported by the next one.
    if (end_ == base::ErrEOF && n > 0) return {n, {}};
    return {n, end_};
  }

  std::pair<int64_t, Err> Seek(int64_t, int) override { return {-1, errCompressedSeek}; }
  std::pair<std::vector<FileInfo>, Err> Readdir(int) override { return {{}, ErrNotDir}; }
  std::pair<FileInfo, Err> Stat() override { return {entryInfo(*zipFile_), {}}; }

  Err Close() override {
    if (closed_) return base::ErrClosed;
    closed_ = true;
    inflateEnd(&zs_);
    return {};
  }

 private:
  // Reads the next chunk of compressed bytes.
  Err fill() {
    auto want = std::min<int64_t>(remaining_, int64_t(in_.size()));
    auto [n, err] = r_->ReadAt(std::span(in_.data(), size_t(want)), next_);
    if (n != want) return err && err != base::ErrEOF ? err : errUnexpectedEOF;
    next_ += n;
    remaining_ -= n;
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = uInt(n);
    return {};
  }

  std::shared_ptr<const ReaderAt> r_;
  int64_t next_;       // offset of the next compressed chunk
  int64_t remaining_;  // compressed bytes not yet read
  std::shared_ptr<const zipFile> zipFile_;
  z_stream zs_{};
  uLong crc_ = crc32(0, nullptr, 0);
  uint64_t delivered_ = 0;
  Err end_;  // once set, every later read returns it
  bool closed_ = false;
  std::array<char, 16384> in_;
};

}  // namespace

std::pair<std::unique_ptr<File>, Err> newCompressedFile(std::shared_ptr<const ReaderAt> r, int64_t base,
                                                        std::shared_ptr<const zipFile> f) {
  auto file = std::make_unique<compressedFile>(std::move(r), base, std::move(f));
  if (Err err = file->Init()) return {nullptr, err};
  return {std::move(file), Err()};
}

}  // namespace zipshelf

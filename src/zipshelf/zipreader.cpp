// Reading the central directory: one record per entry, with its sizes, local-header offset,
// modification time and mode.
#include "zipshelf/internal.h"

namespace zipshelf {
namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kDirectorySignature = 0x02014B50;
constexpr size_t kDirectoryHeaderLen = 46;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kTimestampExtra = 0x5455;
constexpr uint32_t kMax32 = 0xFFFFFFFF;

// Host systems of the "version made by" field.
constexpr int kCreatorFAT = 0, kCreatorUnix = 3, kCreatorNTFS = 11, kCreatorVFAT = 14, kCreatorMacOSX = 19;

uint32_t modeFromMSDOS(uint32_t attrs) {
  uint32_t mode = (attrs & 0x10) ? kModeDir | 0777 : 0666;
  if (attrs & 0x01) mode &= ~uint32_t(0222);  // read-only
  return mode;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads a whole range; a short read is a malformed archive unless the reader itself failed.
Err readFull(const ReaderAt& r, std::span<char> buf, int64_t off) {
  auto [n, err] = r.ReadAt(buf, off);
  if (n == static_cast<int64_t>(buf.size())) return {};
  return err && err != base::ErrEOF ? err : ErrFormat;
}

// Takes the extra fields that matter here: ZIP64 sizes and offset, and the extended timestamp. A value
// left saturated without its ZIP64 field fails later, when the entry's bytes fall outside the archive.
void parseExtra(std::string_view extra, zipFile& f) {
  bool needUncompressed = f.uncompressedSize == kMax32, needCompressed = f.compressedSize == kMax32,
       needOffset = f.headerOffset == kMax32;
  bool haveTime = false;
  while (extra.size() >= 4) {
    uint16_t tag = le16(extra.data()), n = le16(extra.data() + 2);
    extra.remove_prefix(4);
    if (n > extra.size()) break;  // a truncated field ends the list
    std::string_view field = extra.substr(0, n);
    extra.remove_prefix(n);
    if (tag == kZip64Extra) {
      // Present only for the fields whose 32-bit value is saturated, in this order.
      auto take = [&field](bool& need, uint64_t& v) {
        if (!need || field.size() < 8) return;
        v = le64(field.data());
        field.remove_prefix(8);
        need = false;
      };
      take(needUncompressed, f.uncompressedSize);
      take(needCompressed, f.compressedSize);
      take(needOffset, f.headerOffset);
    } else if (tag == kTimestampExtra && !haveTime && field.size() >= 5 && (field[0] & 1)) {
      f.modTime = base::FromUnix(static_cast<int32_t>(le32(field.data() + 1)));
      haveTime = true;
    }
  }
}

}  // namespace

uint32_t modeFromUnix(uint32_t m) {
  uint32_t mode = m & kModePerm;
  switch (m & 0xF000) {
    case 0x1000: mode |= kModeNamedPipe; break;
    case 0x2000: mode |= kModeDevice | kModeCharDevice; break;
    case 0x4000: mode |= kModeDir; break;
    case 0x6000: mode |= kModeDevice; break;
    case 0xA000: mode |= kModeSymlink; break;
    case 0xC000: mode |= kModeSocket; break;
    default: break;  // regular file, or no type given
  }
  if (m & 0x800) mode |= kModeSetuid;
  if (m & 0x400) mode |= kModeSetgid;
  if (m & 0x200) mode |= kModeSticky;
  return mode;
}

base::Time fromMSDOS(uint16_t date, uint16_t time) {
  int64_t year = 1980 + (date >> 9);
  int64_t month0 = int64_t((date >> 5) & 0xF) - 1;  // month 0 is December of the year before
  int64_t day = date & 0x1F;
  year += floorDiv(month0, 12);
  month0 -= floorDiv(month0, 12) * 12;
  int64_t days = base::DaysFromCivil(year, unsigned(month0 + 1), 1) + day - 1;
  int64_t secs = int64_t(time >> 11) * 3600 + int64_t((time >> 5) & 0x3F) * 60 + int64_t(time & 0x1F) * 2;
  return base::FromUnix(days * 86400 + secs);
}

FileInfo entryInfo(const zipFile& f) {
  size_t slash = f.name.rfind('/');
  return FileInfo{.name = slash == std::string::npos ? f.name : f.name.substr(slash + 1),
                  .size = static_cast<int64_t>(f.uncompressedSize),
                  .mode = f.mode,
                  .modTime = f.modTime};
}

Err readCentralDirectory(const ReaderAt& view, int64_t size, int64_t endOffset, std::vector<zipFile>& out) {
  char end[kEndRecordLen];
  if (endOffset < 0 || endOffset + kEndRecordLen > size) return ErrFormat;
  if (Err err = readFull(view, end, endOffset)) return err;
  if (le32(end) != kEndSignature) return ErrFormat;
  const uint16_t records = le16(end + 10);
  const int64_t cdSize = le32(end + 12), cdOffset = le32(end + 16);
  if (cdOffset + cdSize > endOffset) return ErrFormat;

  std::string cd(size_t(cdSize), '\0');
  if (Err err = readFull(view, cd, cdOffset)) return err;

  std::string_view rest = cd;
  while (rest.size() >= 4 && le32(rest.data()) == kDirectorySignature) {
    if (rest.size() < kDirectoryHeaderLen) return ErrFormat;
    const char* h = rest.data();
    const size_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    if (rest.size() - kDirectoryHeaderLen < nameLen + extraLen + commentLen) return ErrFormat;
    zipFile f;
    f.creatorVersion = le16(h + 4);
    f.flags = le16(h + 8);
    f.method = le16(h + 10);
    f.crc32 = le32(h + 16);
    f.compressedSize = le32(h + 20);
    f.uncompressedSize = le32(h + 24);
    f.externalAttrs = le32(h + 38);
    f.headerOffset = le32(h + 42);
    f.name.assign(h + kDirectoryHeaderLen, nameLen);
    f.modTime = fromMSDOS(le16(h + 14), le16(h + 12));
    parseExtra(rest.substr(kDirectoryHeaderLen + nameLen, extraLen), f);
    switch (f.creatorVersion >> 8) {
      case kCreatorUnix:
      case kCreatorMacOSX: f.mode = modeFromUnix(f.externalAttrs >> 16); break;
      case kCreatorFAT:
      case kCreatorNTFS:
      case kCreatorVFAT: f.mode = modeFromMSDOS(f.externalAttrs); break;
      default: break;
    }
    if (!f.name.empty() && f.name.back() == '/') f.mode |= kModeDir;
    out.push_back(std::move(f));
    rest.remove_prefix(kDirectoryHeaderLen + nameLen + extraLen + commentLen);
  }
  // The end record counts the entries modulo 65536; a directory that holds a different number of
  // records is not the one the end record describes.
  if (out.size() % 65536 != records) return ErrFormat;
  return {};
}

}  // namespace zipshelf

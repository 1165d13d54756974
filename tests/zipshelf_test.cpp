// The asset store: locating an archive at the end of a file, the name table, the three kinds of asset
// file, and the directory store. Archives are written byte by byte here (or by Info-ZIP's zip) and
// appended to prefix bytes that stand for an executable.
#include "zipshelf/zipshelf.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_paths.h"

namespace zipshelf {
namespace {

namespace fs = std::filesystem;
using base::Err;

// ---------------------------------------------------------------------------------------------------
// Writing archives.

void put16(std::string& s, uint32_t v) {
  // Zip fields are little-endian, so 0x031E goes out as 1E 03. Bits above the low 16 are ignored;
  // a name, comment or entry count has to stay below 65536 for its header field to match.
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
void put32(std::string& s, uint32_t v) {
  // Low half first keeps all four bytes little-endian: 0x04034B50 becomes 50 4B 03 04, the letters
  // PK followed by 3 and 4.
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
void patch16(std::string& s, size_t at, uint32_t v) {
  // Overwrites in place and never grows the string, so offsets computed before a patch stay valid
  // after it. Both bytes must already exist.
  s[at] = char(v & 0xFF);
  s[at + 1] = char((v >> 8) & 0xFF);
}
void patch32(std::string& s, size_t at, uint32_t v) {
  patch16(s, at, v & 0xFFFF);
  patch16(s, at + 2, v >> 16);
}
uint32_t get32(const std::string& s, size_t at) {
  // The cast to unsigned char comes before widening because char may be signed: a byte of 0x80 or
  // more would otherwise fill the upper bits with ones and spoil the combined value.
  auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

std::string deflateRaw(const std::string& in) {
  z_stream zs{};
  // Negative window bits ask zlib for a bare Deflate stream without its own header and checksum,
  // which is the form a zip entry holds.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so a single call with Z_FINISH can consume the input
  // and reach Z_STREAM_END. The string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, uLong(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

uint32_t crcOf(const std::string& s) {
  return uint32_t(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

// The defaults make a sound stored file, and each test changes just what it is about. The optional
// fields replace one header value while the rest stays consistent. Tests fill this with designated
// initializers, which must follow the order of declaration, so reordering members breaks them.
struct Entry {
  std::string name;
  std::string data;
  uint16_t method = 0;              // 0 stored, 8 Deflate; any other method keeps data as it is
  std::optional<std::string> body;  // the bytes stored for the entry, in place of data compressed
  uint16_t creator = 0x031E;        // made by Unix, version 3.0
  // The Unix mode sits in the upper 16 bits: here a regular file with permissions 0640.
  uint32_t externalAttrs = 0100640u << 16;
  std::optional<int32_t> mtime = 1600000000;  // extended timestamp, Unix seconds
  uint16_t dosDate = 0, dosTime = 0;
  std::optional<uint32_t> crc;           // overrides the computed CRC-32
  std::optional<uint32_t> usize;         // overrides the uncompressed size field
  std::optional<uint32_t> headerOffset;  // overrides the local header offset
  bool badLocalSignature = false;
  std::string comment;  // entry comment in the central directory
};

struct Archive {
  std::vector<Entry> entries;
  std::string comment;
  uint32_t base = 0;  // added to every offset: an archive adjusted to count from the start of the file
};

std::string timestampExtra(const Entry& e, bool local) {
  std::string x;
  if (e.mtime) {
    // The local copy carries a flag byte and two times, 9 bytes, and the central copy a flag byte
    // and one time, 5 bytes. With the 15-byte owner field added, the extra data is 28 bytes
    // locally and 24 centrally. A reader that located the data with the central length would land
    // 4 bytes early.
    put16(x, 0x5455);
    put16(x, local ? 9 : 5);
    x += char(3);  // modification and access time
    put32(x, uint32_t(*e.mtime));
    if (local) put32(x, uint32_t(*e.mtime));
  } else if (local) {
    put16(x, 0xCAFE);  // an unknown field, so that the local and central lengths still differ
    put16(x, 4);
    put32(x, 0);
  }
  put16(x, 0x7875);  // Unix owner
  // 11 counts what follows: a version byte, then a length byte and a 4-byte id for the user and
  // the same for the group, 1 + 5 + 5.
  put16(x, 11);
  x += char(1);
  x += char(4);
  put32(x, 1000);
  x += char(4);
  put32(x, 1000);
  return x;
}

// An archive as Info-ZIP lays it out: local headers with longer extra fields than the central
// directory's, then the central directory and the end record.
std::string buildZip(const Archive& a) {
  // Local headers with their data collect in out and central records in cd, so both are built in
  // one pass and the directory is appended at the end.
  std::string out, cd;
  for (const Entry& e : a.entries) {
    // An explicit body wins over compression, and a method other than 8 keeps the data as it is.
    // The checksum and the uncompressed size still come from data, so a test can store bytes that
    // contradict the header.
    std::string body = e.body ? *e.body : e.method == 8 ? deflateRaw(e.data) : e.data;
    uint32_t crc = e.crc.value_or(crcOf(e.data));
    uint32_t usize = e.usize.value_or(uint32_t(e.data.size()));
    // Taken before the local header is appended, while out.size() is still the position where that
    // header will start.
    uint32_t offset = e.headerOffset.value_or(a.base + uint32_t(out.size()));
    std::string lx = timestampExtra(e, true), cx = timestampExtra(e, false);

    // The bad signature differs from the real one only in its first byte, so the entry is still
    // listed in the directory and fails only when its local header is looked at.
    put32(out, e.badLocalSignature ? 0x04034B51 : 0x04034B50);
    put16(out, 10);
    put16(out, 0);
    put16(out, e.method);
    put16(out, e.dosTime);
    put16(out, e.dosDate);
    put32(out, crc);
    put32(out, uint32_t(body.size()));
    put32(out, usize);
    put16(out, uint32_t(e.name.size()));
    put16(out, uint32_t(lx.size()));
    out += e.name + lx + body;

    put32(cd, 0x02014B50);
    put16(cd, e.creator);
    put16(cd, 10);
    put16(cd, 0);
    put16(cd, e.method);
    put16(cd, e.dosTime);
    put16(cd, e.dosDate);
    put32(cd, crc);
    put32(cd, uint32_t(body.size()));
    put32(cd, usize);
    put16(cd, uint32_t(e.name.size()));
    put16(cd, uint32_t(cx.size()));
    put16(cd, uint32_t(e.comment.size()));
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, e.externalAttrs);
    put32(cd, offset);
    cd += e.name + cx + e.comment;
  }
  // Must be computed before cd is appended, since the directory starts where the local entries
  // end.
  uint32_t cdOffset = a.base + uint32_t(out.size());
  out += cd;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, for this disk and for the whole archive. The test for a disagreeing
  // count patches only the second, at byte 10 of the record.
  put16(out, uint32_t(a.entries.size()));
  put16(out, uint32_t(a.entries.size()));
  put32(out, uint32_t(cd.size()));
  put32(out, cdOffset);
  put16(out, uint32_t(a.comment.size()));
  out += a.comment;
  return out;
}

// Bytes that stand for a program: never the letter P, so no signature can occur by chance.
std::string programBytes(size_t n) {
  std::string s(n, '\0');
  // The fixed seed makes the bytes repeatable: the same length gives the same bytes, and a longer
  // run begins with the shorter one. The builder test relies on this to regenerate the expected
  // content instead of storing it.
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = char((x >> 16) & 0xFF);
    if (c == 'P') c = 'Q';
  }
  return s;
}

// The offset of the end record in an archive built with the given comment.
size_t endRecord(const std::string& zip, const std::string& comment = "") { return zip.size() - 22 - comment.size(); }

// ---------------------------------------------------------------------------------------------------
// Using stores.

class MemReader : public ReaderAt {
 public:
  explicit MemReader(std::string data) : data_(std::move(data)) {}
  std::pair<int64_t, Err> ReadAt(std::span<char> buf, int64_t off) const override {
    if (off < 0) return {0, Err::New("negative offset")};
    // Checked before the subtraction below, which would wrap around for an offset past the end.
    if (off >= int64_t(data_.size())) return {0, base::ErrEOF};
    size_t n = std::min(buf.size(), data_.size() - size_t(off));
    std::copy_n(data_.data() + off, n, buf.data());
    // A short read returns its bytes together with end-of-file, while one that ends exactly at the
    // end has no error. With 26 bytes, reading 10 at offset 20 gives 6 and ErrEOF; reading 6 there
    // gives 6 and no error.
    return {int64_t(n), n < buf.size() ? base::ErrEOF : Err()};
  }

 private:
  std::string data_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a modifiable
    // string that outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "zipshelf-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& rel, const std::string& data) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the data can be read
    // by path as soon as Write returns. An existing file is replaced.
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }

 private:
  std::string path_;
};

// Everything a file delivers, read in pieces of chunk bytes, and the error that ended it.
std::pair<std::string, Err> readAll(File& f, size_t chunk) {
  std::string out, buf(chunk, '\0');
  // The bound turns a file that never ends into an error instead of a hanging test.
  for (int guard = 0; guard < 10'000'000; guard++) {
    auto [n, err] = f.Read(buf);
    EXPECT_GE(n, 0);
    // Bytes are kept before the error is looked at, because one Read may deliver data and the
    // final error together.
    if (n > 0) out.append(buf.data(), size_t(n));
    if (err) return {out, err};
    if (n == 0) ADD_FAILURE() << "Read returned 0 bytes and no error";
  }
  return {out, Err::New("endless")};
}

// Failures are recorded without stopping, since the fatal assertions of GoogleTest can't be used
// in a function that returns a value. The caller then sees an empty string and its own comparison
// fails too.
std::string mustRead(FileSystem& store, const std::string& name) {
  auto [f, err] = store.Open(name);
  if (err) {
    ADD_FAILURE() << "Open " << name << ": " << err.Text();
    return "";
  }
  auto [data, end] = readAll(*f, 4096);
  EXPECT_EQ(end, base::ErrEOF) << name << ": " << end.Text();
  return data;
}

// The store over the bytes, opened both from a file and from memory; the two must agree.
struct Stores {
  // Members are destroyed in reverse order, so the stores are released before the directory that
  // holds their file is removed. Keep tmp first.
  TempDir tmp;
  std::string path;
  std::shared_ptr<FileSystem> file, mem;
  Err fileErr, memErr;
};
std::unique_ptr<Stores> openBoth(const std::string& bytes) {
  // Kept on the heap and handed on by pointer. Passing Stores by value would copy its TempDir, and
  // the copy's destructor would remove the directory while the other still uses it.
  auto s = std::make_unique<Stores>();
  s->path = s->tmp.Write("program", bytes);
  std::tie(s->file, s->fileErr) = ZipFSAt(s->path);
  std::tie(s->mem, s->memErr) = ZipFSOver(std::make_shared<MemReader>(bytes), int64_t(bytes.size()));
  // Comparing the two errors here lets most tests check only the file store's error and still
  // cover both. The next line adds that a store is null exactly when there is an error.
  EXPECT_EQ(s->fileErr, s->memErr) << s->fileErr.Text() << " vs " << s->memErr.Text();
  EXPECT_EQ(s->file == nullptr, bool(s->fileErr));
  return s;
}

// Position n holds the n-th letter, so the seek and read tests can tell an offset from the letters
// they get back: 10 is k, 22 is w.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

// Each line carries its number, so a piece that is lost, repeated or out of place changes the
// text. The result is cut to exactly n bytes, often in the middle of a line.
std::string bigText(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += "line " + std::to_string(i) + ": the quick brown fox\n";
  s.resize(n);
  return s;
}

// A small tree: stored and deflated files, nested directories, an explicit directory entry with
// nothing under it, and an explicit entry for a directory that has files.
Archive siteArchive() {
  // There is no entry for web/1, so that directory must be derived from the names of its files,
  // whereas web/ has both an entry and files.
  return Archive{.entries = {
                     {.name = "web/", .externalAttrs = 040755u << 16},
                     {.name = "web/index.html", .data = "<!doctype html><title>home</title>\n"},
                     {.name = "web/1/zedorazed.js", .data = bigText(150000), .method = 8},
                     {.name = "web/1/index.html", .data = kAlphabet},
                     {.name = "empty/", .externalAttrs = 040755u << 16},
                     {.name = "example.json", .data = "{\"Name\":\"example\"}"},
                 }};
}

// ---------------------------------------------------------------------------------------------------
// Locating the archive.

TEST(Locate, FindsArchivesAndRejectsOthers) {
  const std::string zip = buildZip(siteArchive());
  auto withComment = [](std::string comment) {
    Archive a = siteArchive();
    a.comment = std::move(comment);
    return buildZip(a);
  };
  // A bogus end record inside the trailing bytes whose comment would run past the end.
  auto fakeEnd = [] {
    // The record is 22 bytes long and claims a comment of 500, but only the 8 bytes of "trailing"
    // follow. A search from the end meets it first and has to pass over it to the real record.
    std::string s = "xx";
    put32(s, 0x06054B50);
    s += std::string(16, '\0');
    put16(s, 500);
    return s + "trailing";
  };
  auto patched = [&](size_t fieldOffset, uint32_t v) {
    std::string z = zip;
    // Byte 12 of the end record holds the size of the central directory and byte 16 its offset;
    // the cases below patch one or the other.
    patch32(z, endRecord(z) + fieldOffset, v);
    return z;
  };
  std::string absolute;
  {
    const std::string prefix = programBytes(5000);
    Archive a = siteArchive();
    // Each recorded offset now counts from the start of the prefixed file. The directory must be
    // found both this way and with offsets that count from the archive's first byte.
    a.base = uint32_t(prefix.size());
    absolute = prefix + buildZip(a);
  }
  std::string chance = programBytes(3000);
  {
    std::string rec;
    put32(rec, 0x06054B50);
    rec += std::string(8, '\0');
    put32(rec, 100);     // central directory size
    put32(rec, 900000);  // offset beyond the start of the file
    put16(rec, 0);
    // Replaces 22 bytes of the 3000, so the record is complete and has no comment. Since a record
    // is found, the result is ErrFormat, not ErrLocateZip.
    chance.replace(2000, rec.size(), rec);
  }
  std::string countMismatch = zip;
  // The archive has six entries, and only the total is changed to 5.
  patch16(countMismatch, endRecord(zip) + 10, 5);

  std::string badRecord = zip;
  // With no prefix in zip, the recorded directory offset can be used directly as an index. It
  // points at the first letter of the first central record.
  badRecord[get32(zip, endRecord(zip) + 16)] = 'Q';

  struct Case {
    std::string label;
    std::string bytes;
    Err want;     // of ZipFS
    Err openErr;  // of opening the files once the archive is found; empty: they read back
  };
  // The two tail cases fix the limit of the search to the byte. With 66560 - 22 bytes after it,
  // the 22-byte end record starts exactly 66560 bytes from the end and is found; one more byte of
  // trailing data puts it out of reach. Cutting 10 bytes from the end leaves 12 of the record, so
  // nothing is located, whereas cutting 100 from the start leaves a record whose offsets no longer
  // fit.
  const std::vector<Case> cases = {
      {"archive appended to a program", programBytes(200000) + zip, {}},
      {"archive alone", zip, {}},
      {"short file holding an archive", programBytes(100) + zip, {}},
      {"archive with a comment", programBytes(1000) + withComment("built by the release script"), {}},
      {"signature in the comment with a length past the end",
       programBytes(1000) + withComment("PK\x05\x06" + std::string(16, 'x') + "\xFF\xFF" + "tail"),
       {}},
      {"bytes after the comment", programBytes(1000) + withComment("c") + std::string(1000, 'z'), {}},
      {"bogus end record after the real one", programBytes(1000) + zip + fakeEnd(), {}},
      {"offsets counted from the start of the file", absolute, {}},
      {"end record beyond the tail block", zip + std::string(66560 - 21, 'z'), ErrLocateZip},
      {"end record just inside the tail block", zip + std::string(66560 - 22, 'z'), {}},
      {"no archive", programBytes(100000), ErrLocateZip},
      {"empty file", "", ErrLocateZip},
      {"21 bytes", "PK\x05\x06" + std::string(17, '\0'), ErrLocateZip},
      {"only record has its comment past the end", "PK\x05\x06" + std::string(16, '\0') + std::string("\x01\x00", 2),
       ErrLocateZip},
      {"chance signature in a program", chance, ErrFormat},
      {"end of the archive cut off", (programBytes(1000) + zip).substr(0, 1000 + zip.size() - 10), ErrLocateZip},
      {"start of the archive cut off", zip.substr(100), ErrFormat},
      // The start moves by one byte with the offset, so the directory is found but no entry is.
      {"central directory offset off by one",
       programBytes(1000) + patched(16, get32(zip, endRecord(zip) + 16) + 1),
       {},
       ErrFormat},
      {"first central directory record damaged", programBytes(1000) + badRecord, ErrFormat},
      {"central directory size larger than the file", patched(12, 0xFFFFFF00), ErrFormat},
      {"central directory size too small", programBytes(1000) + patched(12, get32(zip, endRecord(zip) + 12) - 1),
       ErrFormat},
      {"entry count disagrees", countMismatch, ErrFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = openBoth(c.bytes);
    EXPECT_EQ(s->fileErr, c.want) << s->fileErr.Text();
    // Cases that expect an error are finished here, and the check for a null store keeps an
    // unexpected failure from being dereferenced below.
    if (c.want || !s->file) continue;
    if (c.openErr) {
      // Opening is where the local header is looked at, so a wrong base shows here even though the
      // directory was accepted. Each store is tried with a different entry.
      EXPECT_EQ(s->file->Open("/web/index.html").second, c.openErr);
      EXPECT_EQ(s->mem->Open("/web/1/zedorazed.js").second, c.openErr);
      continue;
    }
    EXPECT_EQ(mustRead(*s->file, "/web/index.html"), "<!doctype html><title>home</title>\n");
    EXPECT_EQ(mustRead(*s->mem, "/web/1/zedorazed.js"), bigText(150000));
  }
}

int openFiles() {
  int n = 0;
  // Listing the directory opens a descriptor of its own, which is counted too. That happens on
  // each call, so the difference between two counts is right even though a single count is one too
  // high.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST(Locate, ReleasesTheFile) {
  TempDir tmp;
  const std::string none = tmp.Write("none", programBytes(1000)),
                    bad = tmp.Write("bad", buildZip(siteArchive()).substr(1)),
                    good = tmp.Write("good", buildZip(siteArchive()));
  auto [missing, merr] = ZipFSAt(tmp.path() + "/missing");
  EXPECT_EQ(merr.Text(), "open " + tmp.path() + "/missing: no such file or directory");
  // Taken once the files are written and before any store is open. Twenty rounds of two failures
  // each would show a leak as a clear jump.
  const int before = openFiles();
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(ZipFSAt(none).second, ErrLocateZip);
    EXPECT_EQ(ZipFSAt(bad).second, ErrFormat);
  }
  EXPECT_EQ(openFiles(), before) << "a failed ZipFSAt closes the file again";
  auto [store, err] = ZipFSAt(good);
  ASSERT_FALSE(err);
  // A store keeps one descriptor open for its lifetime. Close gives it back at once, while the
  // store object itself still exists.
  EXPECT_EQ(openFiles(), before + 1);
  store->Close();
  EXPECT_EQ(openFiles(), before);
}

TEST(Locate, ArchiveFromInfoZip) {
  // Without the zip program this test is skipped rather than failed; buildZip covers the format in
  // the other tests.
  if (std::system("zip -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
  TempDir tmp;
  const std::string js = bigText(200000), page = "<!doctype html><p>landing</p>\n", doc = "{\"Name\":\"x\"}\n";
  for (auto [rel, data] :
       {std::pair{"assets/web/index.html", page}, {"assets/web/1/zedorazed.js", js}, {"assets/example.json", doc}}) {
    std::string p = tmp.Write(rel, data);
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    // A known time and mode let the Stat checks below prove that both travel through the archive
    // unchanged.
    timeval tv[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimes(p.c_str(), tv), 0);
  }
  // Stored pages and documentation, a deflated script.
  std::string cmd = "cd '" + tmp.path() +
                    "/assets' && zip -q -0 ../a.zip web/ web/index.html example.json && zip -q -9 ../a.zip web/1/ "
                    "web/1/zedorazed.js";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(tmp.path() + "/a.zip", std::ios::binary);
  std::string zip((std::istreambuf_iterator<char>(in)), {});
  auto s = openBoth(programBytes(300000) + zip);
  ASSERT_FALSE(s->fileErr) << s->fileErr.Text();

  EXPECT_EQ(mustRead(*s->file, "/web/index.html"), page);
  EXPECT_EQ(mustRead(*s->file, "/example.json"), doc);
  EXPECT_EQ(mustRead(*s->file, "/web/1/zedorazed.js"), js);
  // Directories are listed without the trailing slash that their entries have in the archive.
  EXPECT_THAT(Names(*s->file),
              testing::ElementsAre("/", "/example.json", "/web", "/web/1", "/web/1/zedorazed.js", "/web/index.html"));

  auto [page1, err] = s->file->Open("/web/index.html");
  ASSERT_FALSE(err);
  auto [info, serr] = page1->Stat();
  EXPECT_FALSE(serr);
  EXPECT_EQ(info.name, "index.html");
  EXPECT_EQ(info.size, int64_t(page.size()));
  EXPECT_EQ(info.mode, 0640u);
  EXPECT_FALSE(info.IsDir());
  EXPECT_EQ(info.modTime, base::FromUnix(1600000000));
  EXPECT_EQ(page1->Seek(0, 2).first, int64_t(page.size()));

  auto [script, err2] = s->file->Open("/web/1/zedorazed.js");
  ASSERT_FALSE(err2);
  // A deflated entry has no cheap way to move back, so even a seek to the start is refused, with
  // -1 as the position.
  auto [pos, serr2] = script->Seek(0, 0);
  EXPECT_EQ(pos, -1);
  EXPECT_EQ(serr2.Text(), "seek on compressed file");
  EXPECT_EQ(script->Stat().first.size, int64_t(js.size()));
}

// The build's own archive writer and append step: the data of entries of 16 KiB and more starts at a
// page of the executable, whatever the program's length, smaller entries stay dense (their data right
// after the local header's name and timestamp), and every entry reads back byte-exact, also with
// Info-ZIP's unzip.
TEST(Locate, PageAlignedArchiveFromTheBuilder) {
  struct Case {
    std::string name;
    size_t size;
    bool aligned;
  };
  // 16383 and 16384 sit on either side of the alignment limit. The odd size before edge.js comes
  // from its header of 30 bytes, its name of 11 and its timestamp of 9, 50 in all: 20425 + 50 =
  // 20475, which is 5 short of the page end at 20480. The order of the cases matters for this
  // pair.
  const std::vector<Case> cases = {
      {"web/", 0, false},
      {"empty.txt", 0, false},
      {"web/index.html", 100, false},
      {"web/under.js", 16383, false},
      {"web/at.js", 16384, true},
      // Ends where the next local header, name and timestamp stop 5 bytes short of a page: too few
      // for a padding field, so the next entry's data goes a page further.
      {"web/pre-edge.js", 4096 * 5 - 5 - 50, true},
      {"web/edge.js", 16384, true},
      {"web/bench/1m.bin", 1 << 20, true},
      {"web/small-after-large.css", 3000, false},
      {"example.json", 40001, true},
  };
  TempDir tmp;
  std::string names;
  size_t total = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    std::string p = tmp.path() + "/tree/" + c.name;
    if (c.name.back() == '/') {
      fs::create_directories(p);
    } else {
      // Starting i bytes into a longer run gives exactly c.size bytes, different for each entry,
      // so data taken from the wrong entry can't pass the comparison.
      std::string data = programBytes(c.size + i).substr(i);  // each entry's own bytes
      p = tmp.Write("tree/" + c.name, data);
      total += data.size();
    }
    ASSERT_EQ(chmod(p.c_str(), c.name.back() == '/' ? 0750 : 0640), 0);
    timeval tv[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimes(p.c_str(), tv), 0);
    names += " '" + c.name + "'";
  }
  // 300001 leaves 993 bytes over after whole pages and 4096 * 50 leaves none, so alignment is
  // tried both with and without a gap after the program.
  for (size_t program : {300001, 4096 * 50}) {
    SCOPED_TRACE("program of " + std::to_string(program) + " bytes");
    tmp.Write("program", programBytes(program));
    const std::string exe = tmp.path() + "/exe", src = ZZ_SOURCE_DIR;
    std::string cmd = "cd '" + tmp.path() + "' && python3 '" + src + "/cmake/archive.py' a.zip tree" + names +
                      " && sh '" + src + "/cmake/append.sh' program a.zip exe";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Padding is at most a page before the archive and a page and a field's head per aligned entry.
    const auto exeSize = fs::file_size(exe);
    EXPECT_LE(exeSize, program + 4095 + total + 6 * (4096 + 6) + cases.size() * 200);
    int rc = std::system(("unzip -tq '" + exe + "' >/dev/null 2>&1").c_str());
    // unzip ends with status 1 for a warning, such as the program's bytes ahead of the archive;
    // higher values are errors. WIFEXITED comes first because a process ended by a signal has no
    // exit status.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= 1) << "unzip -t: " << rc;

    std::ifstream in(exe, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto [store, err] = ZipFSAt(exe);
    ASSERT_FALSE(err) << err.Text();
    for (size_t i = 0; i < cases.size(); i++) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      std::string name = "/" + c.name;
      // The archive names a directory with a trailing slash, but the store looks it up without
      // one.
      if (name.back() == '/') name.pop_back();
      auto [f, oerr] = store->Open(name);
      ASSERT_FALSE(oerr) << oerr.Text();
      auto [info, serr] = f->Stat();
      if (c.name.back() == '/') {
        EXPECT_TRUE(info.IsDir());
        continue;
      }
      EXPECT_EQ(info.mode, 0640u);
      EXPECT_EQ(info.modTime, base::FromUnix(1600000000));
      // Built from the same formula as when the tree was written, so the archive's content is
      // checked against its source and not against itself.
      const std::string want = programBytes(c.size + i).substr(i);
      auto [got, end] = readAll(*f, 7000);
      EXPECT_EQ(end, base::ErrEOF);
      EXPECT_TRUE(got == want) << "byte-exact";
      auto region = f->FileRegion();
      ASSERT_TRUE(region);
      // Guards the comparison on the next line, which needs the whole region to lie inside the
      // executable.
      ASSERT_LE(region->offset + c.size, bytes.size());
      EXPECT_TRUE(bytes.compare(size_t(region->offset), c.size, want) == 0) << "the region holds the data";
      if (c.aligned) {
        EXPECT_EQ(region->offset % 4096, 0) << region->offset;
      } else {
        // Dense: the local header, the name and the 9-byte timestamp field right before the data.
        const size_t header = size_t(region->offset) - 30 - c.name.size() - 9;
        EXPECT_EQ(bytes.substr(header, 4), std::string("PK\x03\x04"));
        EXPECT_EQ(bytes[header + 28], 9);
        EXPECT_EQ(bytes[header + 29], 0);
      }
    }
  }
}

// The server as the build makes it: the program followed by the asset archive. Its entries must read
// back as Info-ZIP's unzip extracts them.
TEST(Locate, ReleaseExecutable) {
  auto [store, err] = ZipFSAt(ZZ_SERVER);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(Names(*store), testing::ElementsAre("/", "/example.json", "/web", "/web/1", "/web/1/index.html",
                                                  "/web/1/index.html.br", "/web/1/index.html.gz", "/web/1/zedorazed.js",
                                                  "/web/1/zedorazed.js.br", "/web/1/zedorazed.js.gz",
                                                  "/web/favicon.svg", "/web/favicon.svg.br", "/web/favicon.svg.gz",
                                                  "/web/index.html", "/web/index.html.br", "/web/index.html.gz"));
  TempDir tmp;
  for (const std::string entry : {"web/index.html", "web/1/index.html", "web/1/zedorazed.js", "web/1/zedorazed.js.br",
                                  "web/1/zedorazed.js.gz", "web/favicon.svg", "example.json"}) {
    SCOPED_TRACE(entry);
    // unzip warns about the program's bytes in front of the archive (status 1) and extracts anyway.
    std::string cmd = "unzip -p '" + std::string(ZZ_SERVER) + "' " + entry + " >" + tmp.path() + "/out 2>/dev/null";
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= 1) << rc;
    std::ifstream in(tmp.path() + "/out", std::ios::binary);
    std::string want((std::istreambuf_iterator<char>(in)), {});
    // If unzip extracted nothing, an empty entry would match it, so the expected content must not
    // be empty.
    ASSERT_FALSE(want.empty());

    auto [f, oerr] = store->Open("/" + entry);
    ASSERT_FALSE(oerr) << oerr.Text();
    auto [info, serr] = f->Stat();
    // For a name without a slash rfind gives npos, and npos + 1 wraps to 0, so "example.json" is
    // taken whole.
    EXPECT_EQ(info.name, entry.substr(entry.rfind('/') + 1));
    EXPECT_EQ(info.size, int64_t(want.size()));
    EXPECT_FALSE(info.IsDir());
    EXPECT_GT(info.modTime.sec, base::FromUnix(1577836800).sec) << "a time from the extended timestamp";
    EXPECT_EQ(f->Seek(0, 2).first, int64_t(want.size())) << "stored, so seekable";
    if (want.size() >= 16384) {
      // value() throws when an entry has no file region, so a large entry that isn't stored fails
      // here as well.
      EXPECT_EQ(f->FileRegion().value().offset % 4096, 0) << "a large entry on a page";
    }
    // The size check above left the position at the end; without this rewind the read would return
    // nothing.
    EXPECT_EQ(f->Seek(0, 0).first, 0);
    auto [got, end] = readAll(*f, 1000);
    EXPECT_EQ(end, base::ErrEOF);
    EXPECT_TRUE(got == want);
  }
}

// ---------------------------------------------------------------------------------------------------
// The name table.

TEST(Names, LookupIsLiteral) {
  auto s = openBoth(programBytes(1000) + buildZip(siteArchive()));
  ASSERT_FALSE(s->fileErr);
  enum Kind { kDir, kFile, kMissing };
  // Names are compared as they stand: no doubled slash, dot segment, change of case or trailing
  // slash is forgiven. The entry "empty/" has no files below it and creates no directory, so both
  // spellings of it are missing.
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"/", kDir},
      {"/web", kDir},
      {"/web/1", kDir},
      {"/web/index.html", kFile},
      {"/web/1/zedorazed.js", kFile},
      {"/example.json", kFile},
      {"/web/", kMissing},
      {"web/index.html", kMissing},
      {"", kMissing},
      {"/web//index.html", kMissing},
      {"/web/./index.html", kMissing},
      {"/web/1/../index.html", kMissing},
      {"/WEB/index.html", kMissing},
      {"/empty", kMissing},
      {"/empty/", kMissing},
      {"//", kMissing},
      {"/web/index.html/", kMissing},
  };
  for (auto& store : {s->file, s->mem}) {
    for (const auto& [name, kind] : cases) {
      SCOPED_TRACE(name);
      auto [f, err] = store->Open(name);
      if (kind == kMissing) {
        EXPECT_EQ(err, base::ErrNotExist) << err.Text();
        // An error comes with a null file, so there is nothing to close.
        EXPECT_EQ(f, nullptr);
        continue;
      }
      ASSERT_FALSE(err) << err.Text();
      auto [info, serr] = f->Stat();
      EXPECT_FALSE(serr);
      EXPECT_EQ(info.IsDir(), kind == kDir);
    }
  }
  EXPECT_THAT(Names(*s->file), testing::ElementsAre("/", "/example.json", "/web", "/web/1", "/web/1/index.html",
                                                    "/web/1/zedorazed.js", "/web/index.html"));
}

TEST(Names, LaterEntriesWin) {
  struct Case {
    std::string label;
    std::vector<Entry> entries;
    std::string name;
    std::optional<std::string> want;  // nullopt: a directory
  };
  // Order decides between a file and a directory of the same name. With x first and x/y later, /x
  // becomes a directory; the other way round the later file replaces it. Dots are part of the
  // name, which makes "/web/.." a directory of its own here and leaves "/secret" unknown.
  const std::vector<Case> cases = {
      {"duplicate file", {{.name = "a.txt", .data = "first"}, {.name = "a.txt", .data = "second"}}, "/a.txt", "second"},
      {"file then a file below it", {{.name = "x", .data = "file"}, {.name = "x/y", .data = "below"}}, "/x", {}},
      {"file below then the file", {{.name = "x/y", .data = "below"}, {.name = "x", .data = "file"}}, "/x", "file"},
      {"name with ..", {{.name = "web/../secret", .data = "s"}}, "/web/../secret", "s"},
      {"name with .. is not cleaned", {{.name = "web/../secret", .data = "s"}}, "/secret", "missing"},
      {"parent of a name with ..", {{.name = "web/../secret", .data = "s"}}, "/web/..", {}},
      {"empty name keeps the root a directory", {{.name = "", .data = "root?"}, {.name = "f", .data = "f"}}, "/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = openBoth(buildZip(Archive{.entries = c.entries}));
    ASSERT_FALSE(s->fileErr) << s->fileErr.Text();
    auto [f, err] = s->file->Open(c.name);
    // The text "missing" marks a name that must not be found; no entry in the table has it as
    // content.
    if (c.want == "missing") {
      EXPECT_EQ(err, base::ErrNotExist);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(f->Stat().first.IsDir(), !c.want.has_value());
    if (c.want) {
      EXPECT_EQ(readAll(*f, 3).first, *c.want);
    }
  }
}

TEST(Names, CloseOfTheStore) {
  auto s = openBoth(buildZip(siteArchive()));
  ASSERT_FALSE(s->fileErr);
  // Opened before the store is closed, to see at the end what happens to files still in use.
  auto [before, err] = s->file->Open("/web/1/index.html");
  ASSERT_FALSE(err);
  s->file->Close();
  EXPECT_EQ(s->file->Open("/web/1/index.html").second, base::ErrClosed);
  EXPECT_EQ(s->file->Open("/").second, base::ErrClosed);
  // This name was never valid, yet the answer is ErrClosed, so the closed state is checked before
  // the name is looked up.
  EXPECT_EQ(s->file->Open("nothing").second, base::ErrClosed);
  EXPECT_THAT(Names(*s->file), testing::IsEmpty());
  s->file->Close();  // a second close does nothing
  EXPECT_EQ(s->file->Open("/").second, base::ErrClosed);
  // A file opened before reads through the closed executable handle and fails.
  char buf[4];
  auto [n, rerr] = before->Read(buf);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(rerr, base::ErrClosed);
}

// ---------------------------------------------------------------------------------------------------
// Asset files.

class Files : public testing::Test {
 protected:
  void SetUp() override {
    s_ = openBoth(programBytes(70000) + buildZip(siteArchive()));
    // A fatal failure in SetUp keeps the test body from running, so tests may use s_->file without
    // checking it.
    ASSERT_FALSE(s_->fileErr) << s_->fileErr.Text();
  }
  std::unique_ptr<File> open(const std::string& name) {
    auto [f, err] = s_->file->Open(name);
    EXPECT_FALSE(err) << name << ": " << err.Text();
    // The move is needed: f names a part of a returned pair, which the language doesn't move by
    // itself on return, and a unique_ptr can't be copied.
    return std::move(f);
  }
  std::unique_ptr<Stores> s_;
};

TEST_F(Files, ReadInPieces) {
  for (const auto& [name, want] : {std::pair<std::string, std::string>{"/web/1/index.html", kAlphabet},
                                   {"/web/1/zedorazed.js", bigText(150000)},
                                   {"/example.json", "{\"Name\":\"example\"}"}}) {
    // The sizes run from a single byte to more than any of these files holds. 26 equals the length
    // of the stored file, so its end falls exactly on the end of the buffer.
    for (size_t chunk : {1, 7, 26, 4096, 1 << 20}) {
      SCOPED_TRACE(name + " in pieces of " + std::to_string(chunk));
      auto f = open(name);
      auto [got, err] = readAll(*f, chunk);
      EXPECT_EQ(err, base::ErrEOF) << err.Text();
      EXPECT_EQ(got, want);
      char buf[8];
      EXPECT_EQ(f->Read(buf), std::make_pair(int64_t(0), base::ErrEOF)) << "reads after the end";
    }
  }
}

// Stored entries name where their bytes lie in the executable, so they can be sent without copying;
// deflated entries and stores over memory cannot.
TEST_F(Files, StoredEntriesGiveTheirFileRegion) {
  auto f = open("/web/1/index.html");
  auto region = f->FileRegion();
  ASSERT_TRUE(region);
  std::string got(kAlphabet.size(), '\0');
  // pread takes the offset as an argument and leaves the shared descriptor's own position alone.
  ASSERT_EQ(pread(region->fd, got.data(), got.size(), region->offset), ssize_t(got.size()));
  EXPECT_EQ(got, kAlphabet);
  ASSERT_TRUE(region->file) << "the archive's file is mapped";
  // The mapping pointer is the start of the whole file, not of the entry, so the region's offset
  // has to be added here just as it is for the descriptor.
  EXPECT_EQ(std::string(region->file + region->offset, kAlphabet.size()), kAlphabet);
  EXPECT_FALSE(open("/web/1/zedorazed.js")->FileRegion());
  auto [m, err] = s_->mem->Open("/web/1/index.html");
  ASSERT_FALSE(err);
  EXPECT_FALSE(m->FileRegion());
}

TEST_F(Files, SeekOnStoredFile) {
  // A failed seek reports 0 but leaves the position alone. After "abcd" the position is 4, the
  // refused seek to -1 keeps it there and the read gives "efgh". From 8, a step of 2 gives 10 and
  // "klmn". From 31, beyond the end, -31 returns to 0. INT64_MAX added to 8 would overflow and
  // must be refused, not wrapped.
  struct Step {
    int64_t offset;
    int whence;
    int64_t want;
    std::string wantErr;
    std::string nextRead;  // what a read of 4 bytes then gives ("" at the end)
  };
  // One file, one position: each step starts where the previous one left it.
  const std::vector<Step> steps = {
      {0, 2, 26, "", ""},
      {0, 0, 0, "", "abcd"},
      {-1, 0, 0, "Seek: invalid offset", "efgh"},  // position unchanged
      {2, 1, 10, "", "klmn"},
      {-4, 2, 22, "", "wxyz"},
      {5, 2, 31, "", ""},  // beyond the end
      {-27, 2, 0, "Seek: invalid offset", ""},
      {-31, 1, 0, "", "abcd"},
      {0, 3, 0, "Seek: invalid whence", "efgh"},
      {INT64_MAX, 1, 0, "Seek: invalid offset", "ijkl"},
      {INT64_MIN, 2, 0, "Seek: invalid offset", "mnop"},
  };
  auto f = open("/web/1/index.html");
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& st = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    auto [pos, err] = f->Seek(st.offset, st.whence);
    EXPECT_EQ(pos, st.want);
    EXPECT_EQ(err.Text(), st.wantErr);
    char buf[4];
    auto [n, rerr] = f->Read(buf);
    EXPECT_EQ(std::string(buf, size_t(n)), st.nextRead);
    // End-of-file is required only when nothing was read.
    if (st.nextRead.empty()) {
      EXPECT_EQ(rerr, base::ErrEOF);
    }
  }
}

TEST_F(Files, ReadAtOnStoredFile) {
  auto f = open("/web/1/index.html");
  // Positioned reading isn't part of File; a stored file implements ReaderAt beside it, so the
  // test casts across to that interface.
  auto* r = dynamic_cast<ReaderAt*>(f.get());
  ASSERT_NE(r, nullptr);
  struct Case {
    int64_t off;
    size_t len;
    std::string want;
    bool eof;
  };
  // A read that exactly reaches the end, 3 bytes at 23, has no error, while asking for 10 there
  // gives the same 3 bytes with end-of-file. A negative offset also answers end-of-file, and an
  // empty buffer at 0 succeeds.
  for (const Case& c : std::vector<Case>{{0, 3, "abc", false},
                                         {23, 3, "xyz", false},
                                         {23, 10, "xyz", true},
                                         {26, 1, "", true},
                                         {-1, 1, "", true},
                                         {0, 0, "", false}}) {
    SCOPED_TRACE(c.off);
    std::string buf(c.len, '\0');
    auto [n, err] = r->ReadAt(buf, c.off);
    EXPECT_EQ(buf.substr(0, size_t(n)), c.want);
    EXPECT_EQ(err, c.eof ? base::ErrEOF : Err());
  }
  char buf[2];
  EXPECT_EQ(f->Read(buf).first, 2) << "ReadAt leaves the position at the start";
  EXPECT_EQ(std::string(buf, 2), "ab");
}

TEST_F(Files, CompressedFileCannotSeek) {
  auto f = open("/web/1/zedorazed.js");
  // Even the valid request to stay at the current position and the unknown whence 7 give this same
  // error, so the arguments aren't examined at all.
  for (auto [off, whence] : {std::pair{0, 0}, {0, 1}, {0, 2}, {10, 0}, {-1, 7}}) {
    auto [pos, err] = f->Seek(off, whence);
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(err.Text(), "seek on compressed file");
  }
  char buf[5];
  EXPECT_EQ(f->Read(buf).first, 5) << "the file stays usable";
  EXPECT_EQ(std::string(buf, 5), "line ");
  EXPECT_FALSE(f->Close());
  // Closing a compressed file ends it for good, unlike a stored one, which ReaddirAndCloseOnFiles
  // reads again after Close.
  EXPECT_EQ(f->Read(buf).second, base::ErrClosed);
}

TEST_F(Files, Directories) {
  for (const std::string name : {"/", "/web", "/web/1"}) {
    SCOPED_TRACE(name);
    auto d = open(name);
    char buf[4];
    auto [n, rerr] = d->Read(buf);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(rerr.Text(), "cannot read on directory");
    auto [pos, serr] = d->Seek(0, 0);
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(serr.Text(), "cannot seek on directory");
    // Whatever the count, the archive store answers with an empty list and no error, so its
    // directories can be opened but not listed. The directory store does list them.
    for (int count : {0, 10, -1}) {
      auto [list, derr] = d->Readdir(count);
      EXPECT_TRUE(list.empty());
      EXPECT_FALSE(derr) << derr.Text();
    }
    auto [info, ierr] = d->Stat();
    EXPECT_FALSE(ierr);
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.size, 0);
    // The lowest nine bits are the permissions 0777 and the top bit marks the directory. Name,
    // size and time are empty because a directory's own entry isn't used for its info.
    EXPECT_EQ(info.mode, 0x800001FFu);
    EXPECT_TRUE(info.IsDir());
    EXPECT_TRUE(info.modTime.IsZero());
    EXPECT_FALSE(d->Close());
  }
}

TEST_F(Files, ReaddirAndCloseOnFiles) {
  for (const std::string name : {"/web/1/index.html", "/web/1/zedorazed.js"}) {
    SCOPED_TRACE(name);
    auto f = open(name);
    for (int count : {0, 10, -1}) {
      auto [list, err] = f->Readdir(count);
      EXPECT_TRUE(list.empty());
      EXPECT_EQ(err, ErrNotDir);
    }
    EXPECT_EQ(ErrNotDir.Text(), "not a directory");
  }
  auto f = open("/web/1/index.html");
  char buf[3];
  // Moves the position to 3, so that "def" after Close shows that closing neither ends the file
  // nor rewinds it.
  ASSERT_EQ(f->Read(buf).first, 3);
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(f->Read(buf).first, 3) << "a stored file stays readable after Close";
  EXPECT_EQ(std::string(buf, 3), "def");
}

TEST_F(Files, IndependentPositions) {
  auto a = open("/web/1/index.html"), b = open("/web/1/index.html");
  char buf[3];
  a->Read(buf);
  a->Read(buf);
  // Two reads through a have moved only its own position, so b still starts with "abc".
  EXPECT_EQ(b->Read(buf).first, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(Files, ConcurrentReaders) {
  const std::string js = bigText(150000);
  // The threads only count failures; the single expectation after the joins reports them.
  std::atomic<int> bad = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        // Neighbouring threads start on different entries and then alternate, so stored and
        // deflated reads overlap. The buffer sizes, 1000 to 1259 bytes, differ by thread so that
        // reads don't fall into step.
        const std::string name = (i + t) % 2 ? "/web/1/zedorazed.js" : "/web/1/index.html";
        auto [f, err] = s_->file->Open(name);
        if (err) {
          bad++;
          continue;
        }
        std::string got, buf(size_t(1000 + t * 37), '\0');
        for (;;) {
          auto [n, rerr] = f->Read(buf);
          // A failed read can return -1, which would become a huge size if it weren't raised to 0.
          got.append(buf.data(), size_t(std::max<int64_t>(n, 0)));
          if (rerr) break;
        }
        if (got != ((i + t) % 2 ? js : kAlphabet)) bad++;
      }
    });
  }
  // The threads hold references to js, bad and the loop's surroundings, so they must all have
  // ended before the count is read and the locals go.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

// ---------------------------------------------------------------------------------------------------
// Entries: file info, and what opening and reading a damaged entry gives.

TEST(Entries, FileInfo) {
  struct Case {
    std::string label;
    Entry e;
    uint32_t mode;
    base::Time modTime;
  };
  // MS-DOS packs the year since 1980, month and day into one field, and hours, minutes and half
  // seconds into the other. This is 14 March 2021, 15:09:26, and the expected 1615734566 is that
  // moment read as UTC.
  const uint16_t date = (2021 - 1980) << 9 | 3 << 5 | 14, time = 15 << 11 | 9 << 5 | 26 / 2;
  // The high byte of creator decides how the attributes are read. With 3 or 0x13 the mode comes
  // from the upper 16 bits; with 0 or 0x0B only the lowest bit counts, so 0x20 gives 0666 and 0x21
  // gives 0444. Month 0 steps back one month from January, so day 5 of it in 2021 is 5 December
  // 2020.
  const std::vector<Case> cases = {
      {"Unix regular file", {.name = "d/f.txt", .externalAttrs = 0100640u << 16}, 0640, base::FromUnix(1600000000)},
      {"Unix setuid executable",
       {.name = "f", .externalAttrs = 0104755u << 16},
       0755 | kModeSetuid,
       base::FromUnix(1600000000)},
      {"Unix symbolic link",
       {.name = "f", .externalAttrs = 0120777u << 16},
       0777 | kModeSymlink,
       base::FromUnix(1600000000)},
      {"macOS", {.name = "f", .creator = 0x1314, .externalAttrs = 0100600u << 16}, 0600, base::FromUnix(1600000000)},
      {"MS-DOS", {.name = "f", .creator = 0x0014, .externalAttrs = 0x20}, 0666, base::FromUnix(1600000000)},
      {"MS-DOS read-only", {.name = "f", .creator = 0x0014, .externalAttrs = 0x21}, 0444, base::FromUnix(1600000000)},
      {"NTFS", {.name = "f", .creator = 0x0B14, .externalAttrs = 0x20}, 0666, base::FromUnix(1600000000)},
      {"MS-DOS time without extended timestamp",
       {.name = "f", .mtime = std::nullopt, .dosDate = date, .dosTime = time},
       0640,
       base::FromUnix(1615734566)},
      {"MS-DOS month 0 is December before",
       {.name = "f", .mtime = std::nullopt, .dosDate = (2021 - 1980) << 9 | 0 << 5 | 5},
       0640,
       base::FromUnix(1607126400)},
      {"timestamp before 1970", {.name = "f", .mtime = -86400}, 0640, base::FromUnix(-86400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Entry e = c.e;
    // The same five bytes for each case, which is why the size below is a constant.
    e.data = "hello";
    auto s = openBoth(buildZip(Archive{.entries = {e}}));
    ASSERT_FALSE(s->fileErr) << s->fileErr.Text();
    auto [f, err] = s->file->Open("/" + e.name);
    ASSERT_FALSE(err) << err.Text();
    auto [info, ierr] = f->Stat();
    EXPECT_FALSE(ierr);
    EXPECT_EQ(info.name, e.name.substr(e.name.rfind('/') + 1));
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_FALSE(info.IsDir());
    EXPECT_EQ(info.modTime, c.modTime);
  }
}

TEST(Entries, DamagedEntries) {
  const std::string text = bigText(5000);
  struct Case {
    std::string label;
    Entry e;
    Err openErr;
    std::string readErr;  // the error that ends a full read ("" for end-of-file)
    std::string want;     // the bytes delivered before it
  };
  // Opening fails for a bad method, header or range, while damage inside the data shows only once
  // the bytes before it have been delivered. For the offset case, the local header takes 30 + 1 +
  // 28 = 59 bytes and the text 5000, so the directory starts at 5059 and 5100 lies inside its
  // first record.
  const std::vector<Case> cases = {
      {"CRC mismatch in a deflated entry",
       {.data = text, .method = 8, .crc = crcOf(text) ^ 1},
       {},
       "zip: checksum error",
       text},
      {"CRC mismatch in a stored entry is never checked", {.data = text, .crc = crcOf(text) ^ 1}, {}, "", text},
      {"deflated entry longer than its size",
       {.data = text, .method = 8, .usize = 4000},
       {},
       "zip: not a valid zip file",
       text.substr(0, 4000)},
      {"deflated entry shorter than its size",
       {.data = text, .method = 8, .usize = 6000},
       {},
       "zip: not a valid zip file",
       text},
      {"deflate data that is not deflate",
       {.data = "x", .method = 8, .body = std::string(50, '\xFF')},
       {},
       "flate: corrupt input",
       ""},
      {"empty deflated entry", {.data = "", .method = 8}, {}, "", ""},
      {"unsupported method", {.data = text, .method = 12}, ErrAlgorithm, "", ""},
      {"wrong local header signature", {.data = text, .badLocalSignature = true}, ErrFormat, "", ""},
      {"local header past the end", {.data = text, .headerOffset = 0x7FFFFFFF}, ErrFormat, "", ""},
      {"local header offset into the central directory", {.data = text, .headerOffset = 5100}, ErrFormat, "", ""},
      {"stored entry running past the end", {.data = text, .usize = 1000000}, ErrFormat, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Entry e = c.e;
    e.name = "f";
    auto s = openBoth(programBytes(100) + buildZip(Archive{.entries = {e}}));
    ASSERT_FALSE(s->fileErr) << s->fileErr.Text();
    for (auto& store : {s->file, s->mem}) {
      auto [f, err] = store->Open("/f");
      EXPECT_EQ(err, c.openErr) << err.Text();
      if (err) continue;
      auto [got, end] = readAll(*f, 1000);
      // End-of-file is itself an error value with the text "EOF", so an empty readErr in the table
      // is translated here.
      EXPECT_EQ(end.Text(), c.readErr.empty() ? "EOF" : c.readErr);
      EXPECT_EQ(got.size(), c.want.size());
      EXPECT_TRUE(got == c.want);
      char buf[1];
      // Reading on after a failure must repeat the same error and not continue with data or turn
      // into a plain end-of-file.
      EXPECT_EQ(f->Read(buf).second, end) << "the end is final";
      EXPECT_FALSE(f->Close());
    }
  }
  EXPECT_EQ(ErrChecksum.Text(), "zip: checksum error");
  EXPECT_EQ(ErrAlgorithm.Text(), "zip: unsupported compression algorithm");
  EXPECT_EQ(ErrFormat.Text(), "zip: not a valid zip file");
}

TEST(Entries, TruncatedCompressedData) {
  const std::string text = bigText(50000);
  Archive a{.entries = {{.name = "f", .data = text, .method = 8}}};
  std::string zip = buildZip(a);
  // Claim the compressed data is shorter than it is: the stream ends early.
  const size_t localSize = 18, centralSize = get32(zip, endRecord(zip) + 16) + 20;
  uint32_t csize = get32(zip, localSize);
  patch32(zip, localSize, csize / 2);
  patch32(zip, centralSize, csize / 2);
  auto s = openBoth(zip);
  ASSERT_FALSE(s->fileErr) << s->fileErr.Text();
  auto [f, err] = s->file->Open("/f");
  ASSERT_FALSE(err) << err.Text();
  auto [got, end] = readAll(*f, 4096);
  EXPECT_EQ(end.Text(), "unexpected EOF");
  EXPECT_LT(got.size(), text.size());
  // What arrives before the error must be a true beginning of the text, whatever its length.
  EXPECT_EQ(got, text.substr(0, got.size()));
}

// A reader over memory that counts the reads touching one offset and can be made to fail.
class WatchedReader : public MemReader {
 public:
  WatchedReader(std::string data, int64_t watched) : MemReader(std::move(data)), watched_(watched) {}
  std::pair<int64_t, Err> ReadAt(std::span<char> buf, int64_t off) const override {
    // Counts a read when the watched byte lies in [off, off + size). This comes before the failure
    // check, so a read that is made to fail is counted as well.
    if (off <= watched_ && watched_ < off + int64_t(buf.size())) touched++;
    if (failing) return {0, Err::New("read: input/output error")};
    return MemReader::ReadAt(buf, off);
  }
  mutable int touched = 0;
  bool failing = false;

 private:
  int64_t watched_;
};

// Serving an entry again does not read its local header again; a read that failed is not kept.
TEST(Entries, LocalHeaderReadOnce) {
  const std::string zip =
      buildZip(Archive{.entries = {{.name = "a", .data = kAlphabet}, {.name = "b", .data = "bee"}}});
  // 30 fixed bytes, a 1-byte name, 28 bytes of extra data and 26 letters put the second header at
  // 85. The assertion on the signature catches a change in buildZip that would move it.
  const int64_t second = 30 + 1 + 28 + int64_t(kAlphabet.size());  // local header of "b"
  ASSERT_EQ(get32(zip, size_t(second)), 0x04034B50u);
  auto reader = std::make_shared<WatchedReader>(zip, second);
  auto [store, err] = ZipFSOver(reader, int64_t(zip.size()));
  ASSERT_FALSE(err) << err.Text();
  // Finding the archive reads the end of this small file, which can cover the watched byte, so
  // counting starts only now.
  reader->touched = 0;

  reader->failing = true;
  EXPECT_EQ(store->Open("/b").second.Text(), "read: input/output error");
  reader->failing = false;
  for (int i = 0; i < 3; i++) EXPECT_EQ(mustRead(*store, "/b"), "bee");
  EXPECT_EQ(mustRead(*store, "/a"), kAlphabet);
  // Reading the data of either entry doesn't disturb the count: that of "a" covers bytes 59 to 84
  // and that of "b" starts behind its header.
  EXPECT_EQ(reader->touched, 2) << "the failed read and the first open that succeeded";
}

// ---------------------------------------------------------------------------------------------------
// Start-up.

TEST(Init, FallsBackToTheDirectory) {
  // The test program carries no archive.
  auto [zfs, zerr] = ZipFS();
  ASSERT_TRUE(zerr);
  EXPECT_EQ(zfs, nullptr);
  TempDir tmp;
  // The space and the quotes in the directory name are there for the log line, which must show the
  // quotes escaped.
  tmp.Write("my \"assets\"/web/index.html", "fallback page");
  const std::string dir = tmp.path() + "/my \"assets\"";
  testing::internal::CaptureStderr();
  auto store = Init(dir);
  // Capturing ends before the first expectation, so failure messages reach the real standard
  // error.
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)\n"));
  EXPECT_THAT(log, testing::EndsWith(" " + zerr.Text() + ", falling back to local directory \"" + tmp.path() +
                                     "/my \\\"assets\\\"\"\n"));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(mustRead(*store, "/web/index.html"), "fallback page");
}

// The running program with an archive appended: ZipFS finds it through /proc/self/exe.
TEST(Init, ArchiveAppendedToTheRunningProgram) {
  // This test runs twice. The outer run writes a copy of itself with an archive and starts it with
  // the variable set; the copy takes this branch and returns, otherwise it would start further
  // copies. The variable's value is the content expected from the archive.
  if (const char* want = std::getenv("ZIPSHELF_CHILD")) {
    testing::internal::CaptureStderr();
    auto store = Init("assets");
    // Silence means that the archive was used, since falling back to the directory would have
    // logged a line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(mustRead(*store, "/web/1/index.html"), want);
    return;
  }
  TempDir tmp;
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string self((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(self.size(), 0u);
  std::string path = tmp.Write("program", self + buildZip(siteArchive()));
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  // The filter restricts the child to this one test, and its output goes to a file that is shown
  // only if it fails.
  std::string cmd = "ZIPSHELF_CHILD=" + kAlphabet + " '" + path +
                    "' --gtest_filter=Init.ArchiveAppendedToTheRunningProgram >" + tmp.path() + "/out 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream out(tmp.path() + "/out");
  EXPECT_EQ(rc, 0) << std::string((std::istreambuf_iterator<char>(out)), {});
}

// ---------------------------------------------------------------------------------------------------
// The directory store.

class DirStore : public testing::Test {
 protected:
  void SetUp() override {
    // Lies beside the served directory, one level above its root, so the cases with ".." have a
    // real file that they must not reach.
    tmp_.Write("outside.txt", "outside");
    page_ = tmp_.Write("assets/web/index.html", "<p>page</p>");
    tmp_.Write("assets/web/1/app.js", "app();");
    tmp_.Write("assets/example.json", "{}");
    fs::create_directories(tmp_.path() + "/assets/web/empty");
    ASSERT_EQ(chmod(page_.c_str(), 0640), 0);
    // The 250 nanoseconds show whether the fraction of a second survives in Stat. The time is set
    // after the file has been written, as writing would change it.
    timespec ts[2] = {{1600000000, 250}, {1600000000, 250}};
    ASSERT_EQ(utimensat(AT_FDCWD, page_.c_str(), ts, 0), 0);
    store_ = Dir(tmp_.path() + "/assets");
  }
  TempDir tmp_;
  std::string page_;
  std::shared_ptr<FileSystem> store_;
};

TEST_F(DirStore, Open) {
  enum Kind { kDir, kFile, kMissing, kOtherError };
  struct Case {
    std::string name;
    Kind kind;
    std::string data = "";
  };
  // Unlike the archive store, this one cleans the name first: doubled slashes, dots and a trailing
  // slash are accepted. ".." stops at the root, so "/.." is the root itself and "/../outside.txt"
  // is looked for inside assets. The last name is given its length of 19 because the literal would
  // otherwise end at the zero byte; it must fail with an error other than ErrNotExist.
  const std::vector<Case> cases = {
      {"/web/index.html", kFile, "<p>page</p>"},
      {"/example.json", kFile, "{}"},
      {"/web/1/app.js", kFile, "app();"},
      {"/", kDir},
      {"/web", kDir},
      {"/web/", kDir},
      {"/web/empty", kDir},
      {"/web/missing.html", kMissing},
      {"web/index.html", kMissing},
      {"", kMissing},
      {"/web//index.html", kFile, "<p>page</p>"},
      {"/web/./index.html", kFile, "<p>page</p>"},
      {"/web/1/../index.html", kFile, "<p>page</p>"},
      {"/../outside.txt", kMissing},
      {"/web/../../outside.txt", kMissing},
      {"/../../../../../../../../etc/passwd", kMissing},
      {"/..", kDir},
      {"/web/index.html/x", kMissing},
      {"/web/index.html/", kFile, "<p>page</p>"},
      {std::string("/web/index.html\0.js", 19), kOtherError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [f, err] = store_->Open(c.name);
    if (c.kind == kMissing) {
      EXPECT_EQ(err, base::ErrNotExist) << err.Text();
      continue;
    }
    if (c.kind == kOtherError) {
      EXPECT_TRUE(err);
      EXPECT_NE(err, base::ErrNotExist);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto [info, ierr] = f->Stat();
    EXPECT_FALSE(ierr);
    EXPECT_EQ(info.IsDir(), c.kind == kDir);
    if (c.kind == kFile) {
      EXPECT_EQ(readAll(*f, 3).first, c.data);
    }
    EXPECT_FALSE(f->Close());
    // The second close reports ErrClosed, whereas closing an archive store twice is silent.
    EXPECT_EQ(f->Close(), base::ErrClosed);
  }
  store_->Close();  // does nothing
  EXPECT_EQ(mustRead(*store_, "/example.json"), "{}");
}

TEST_F(DirStore, FileOperations) {
  auto [f, err] = store_->Open("/web/index.html");
  ASSERT_FALSE(err);
  auto [info, ierr] = f->Stat();
  EXPECT_FALSE(ierr);
  EXPECT_EQ(info.name, "index.html");
  EXPECT_EQ(info.size, 11);
  EXPECT_EQ(info.mode, 0640u);
  EXPECT_EQ(info.modTime, base::FromUnix(1600000000, 250));
  EXPECT_EQ(f->Seek(0, 2).first, 11);
  // The page is 11 bytes, so 4 before the end is 7, where "</p>" begins.
  EXPECT_EQ(f->Seek(-4, 2).first, 7);
  char buf[8];
  auto [n, rerr] = f->Read(buf);
  EXPECT_EQ(std::string(buf, size_t(n)), "</p>");
  EXPECT_EQ(f->Read(buf), std::make_pair(int64_t(0), base::ErrEOF));
  EXPECT_TRUE(f->Seek(-1, 0).second);
  EXPECT_TRUE(f->Seek(0, 5).second);
  auto [list, derr] = f->Readdir(0);
  EXPECT_TRUE(list.empty());
  EXPECT_THAT(derr.Text(), testing::HasSubstr("not a directory"));
}

TEST_F(DirStore, Readdir) {
  auto [d, err] = store_->Open("/web");
  ASSERT_FALSE(err);
  auto [info, ierr] = d->Stat();
  EXPECT_EQ(info.name, "web");
  EXPECT_TRUE(info.IsDir());
  auto [all, aerr] = d->Readdir(-1);
  EXPECT_FALSE(aerr);
  std::vector<std::string> names;
  for (const auto& i : all) names.push_back(i.name + (i.IsDir() ? "/" : ""));
  // The order isn't compared, because the system lists a directory in no fixed order.
  EXPECT_THAT(names, testing::UnorderedElementsAre("index.html", "1/", "empty/"));
  // A count of 0 or less signals the end by an empty list without an error; a positive count, as
  // with d2 below, ends with ErrEOF.
  auto [again, gerr] = d->Readdir(0);
  EXPECT_TRUE(again.empty()) << "the listing is used up";
  EXPECT_FALSE(gerr);

  auto [d2, err2] = store_->Open("/web/");
  ASSERT_FALSE(err2);
  size_t seen = 0;
  // One entry at a time, three rounds for the three entries, so the round after them must meet the
  // end.
  for (int i = 0; i < 3; i++) {
    auto [one, oerr] = d2->Readdir(1);
    EXPECT_FALSE(oerr) << oerr.Text();
    seen += one.size();
  }
  EXPECT_EQ(seen, 3u);
  auto [rest, rerr] = d2->Readdir(1);
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(rerr, base::ErrEOF);
  char buf[4];
  EXPECT_TRUE(d2->Read(buf).second) << "reading a directory fails";
}

TEST_F(DirStore, RelativeDirectoryFollowsTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  TempDir other;
  // Made before the directory changes, and no assets folder need exist yet: the relative path is
  // resolved at each Open, so the same store finds the file from one working directory and not
  // from another.
  auto store = Dir("assets");
  fs::current_path(tmp_.path());
  std::string inFirst = mustRead(*store, "/example.json");
  fs::current_path(other.path());
  Err inSecond = store->Open("/example.json").second;
  // Go back before the test ends, as both temporary directories are removed then and later tests
  // would otherwise run from a directory that no longer exists.
  fs::current_path(before);
  EXPECT_EQ(inFirst, "{}");
  EXPECT_EQ(inSecond, base::ErrNotExist);
}

}  // namespace
}  // namespace zipshelf

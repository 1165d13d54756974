/*
 * Answers a request with a file from the "/web" tree of the asset store. Each request runs the
 * same steps in order: open, stat, refuse directories, choose the cache header, then pass the open
 * file to the content server. A failure at any step sends an error page and ends the request.
 */
#include "assets/assets.h"

#include "base/log.h"

namespace assets {
namespace {

constexpr int kVersionedMaxAge = 2678400;  // 31 days

void serveAsset(zipshelf::FileSystem& fs, http::ResponseWriter& w, http::Request& r) {
  // Changes the request itself: "/docs/" becomes "/docs/index.html" for everything that reads
  // r.path later.
  if (!r.path.empty() && r.path.back() == '/') r.path += "index.html";
  const std::string& path = r.path;
  auto [file, err] = fs.Open("/web" + path);
  if (err) {
    if (err == base::ErrNotExist) {
      http::Error(w, "404 page not found", 404);
    } else {
      base::Log("serving asset " + path + ": " + err.Text() + "\n");
      http::Error(w, "500 - Server error", 500);
    }
    return;
  }
  // Declared only after the open succeeded; closes the file on every return below.
  struct Closer {
    zipshelf::File& f;
    ~Closer() { f.Close(); }
  } closer{*file};
  auto [info, statErr] = file->Stat();
  if (statErr) {
    base::Log("serving asset " + path + ": " + statErr.Text() + "\n");
    http::Error(w, "500 - Server error", 500);
    return;
  }
  if (info.IsDir()) {
    http::Error(w, "404 page not found", 404);
    return;
  }
  w.header().Set("Cache-Control", hasVersionQuery(r.rawQuery) ? "public, max-age=" + std::to_string(kVersionedMaxAge)
                                                              : std::string("no-cache, max-age=0"));
  // Stays empty when the store knows no modification time.
  std::optional<int64_t> mod;
  if (!info.modTime.IsZero()) mod = info.modTime.unix;
  http::ServeContent(w, r, path, mod, *file);
}

}  // namespace

bool hasVersionQuery(std::string_view q) {
  // Malformed pairs elsewhere in the query do not hide a "v".
  size_t i = 0;
  // The last pair sets i to q.size() + 1, which ends the loop; an empty query gets one pass with
  // an empty key.
  while (i <= q.size()) {
    size_t j = q.find_first_of("&;", i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view pair = q.substr(i, j - i);
    std::string_view key = pair.substr(0, pair.find('='));
    if (key == "v" || key == "%76") return true;
    i = j + 1;
  }
  return false;
}

http::Handler ServeAsset(std::shared_ptr<zipshelf::FileSystem> fs) {
  // The captured shared_ptr keeps the store alive as long as the handler.
  return [fs](http::ResponseWriter& w, http::Request& r) { serveAsset(*fs, w, r); };
}

}  // namespace assets

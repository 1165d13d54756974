#include "assets/assets.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/log.h"
#include "http/ascii.h"

namespace assets {
namespace {

constexpr int kVersionedMaxAge = 2678400;  // 31 days

struct CodingName {
  Coding coding;
  std::string_view token, suffix;
};
// In the order of preference at equal weight.
constexpr std::array<CodingName, 3> kCodings{
    {{Coding::br, "br", ".br"}, {Coding::gzip, "gzip", ".gz"}, {Coding::identity, "identity", ""}}};

// A weight in thousandths: "0" to "1" with up to three decimals; -1 for anything else.
int parseWeight(std::string_view q) {
  if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) return -1;
  int v = (q[0] - '0') * 1000;
  if (q.size() > 1) {
    if (q[1] != '.') return -1;
    int scale = 100;
    for (char c : q.substr(2)) {
      if (c < '0' || c > '9') return -1;
      v += (c - '0') * scale;
      scale /= 10;
    }
  }
  return v > 1000 ? -1 : v;
}

// One element of the field: its coding and weight (1000 without a "q"); false when it is malformed
// (an empty coding or a bad weight), which leaves it out.
bool parseElement(std::string_view e, std::string_view& coding, int& weight) {
  size_t semi = e.find(';');
  coding = http::ascii::TrimSpace(e.substr(0, semi));
  weight = 1000;
  if (coding.empty()) return false;
  while (semi != std::string_view::npos) {
    std::string_view rest = e.substr(semi + 1);
    semi = rest.find(';');
    std::string_view param = http::ascii::TrimSpace(rest.substr(0, semi));
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) return false;
    if (http::ascii::EqualFold(http::ascii::TrimSpace(param.substr(0, eq)), "q")) {
      weight = parseWeight(http::ascii::TrimSpace(param.substr(eq + 1)));
      if (weight < 0) return false;
    }
    e = rest;
  }
  return true;
}

class assetHandler {
 public:
  explicit assetHandler(std::shared_ptr<zipshelf::FileSystem> fs) : fs_(std::move(fs)) {
    // An archive's names are known at once; a directory's are looked up at each request.
    auto names = zipshelf::Names(*fs_);
    archive_ = !names.empty();
    for (const auto& n : names) {
      for (const auto& c : kCodings) {
        if (!c.suffix.empty() && n.ends_with(c.suffix)) withForms_.insert(n.substr(0, n.size() - c.suffix.size()));
      }
    }
  }

  void serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  // Whether the store may hold a compressed form of name: always worth a look in a directory.
  bool mayHaveForms(const std::string& name) const { return !archive_ || withForms_.count(name) > 0; }
  // The most wanted compressed form of name that the store holds, if one is wanted more than the
  // plain bytes; sets varies when the store holds any compressed form of name.
  std::unique_ptr<zipshelf::File> openForm(const std::string& name, std::span<const std::string_view> acceptEncoding,
                                           const CodingName*& chosen, bool& varies) const;

  std::shared_ptr<zipshelf::FileSystem> fs_;
  bool archive_ = false;
  std::set<std::string, std::less<>> withForms_;
};

// The file name holds in the store, if it holds one (a directory does not count).
std::unique_ptr<zipshelf::File> openFile(zipshelf::FileSystem& fs, const std::string& name) {
  auto [f, err] = fs.Open(name);
  if (err) return nullptr;
  auto [info, serr] = f->Stat();
  if (serr || info.IsDir()) {
    static_cast<void>(f->Close());
    return nullptr;
  }
  return std::move(f);
}

std::unique_ptr<zipshelf::File> assetHandler::openForm(const std::string& name,
                                                       std::span<const std::string_view> acceptEncoding,
                                                       const CodingName*& chosen, bool& varies) const {
  std::unique_ptr<zipshelf::File> form;
  for (Coding c : acceptedCodings(acceptEncoding)) {
    if (c == Coding::identity) break;
    const CodingName& n = *std::find_if(kCodings.begin(), kCodings.end(), [c](const auto& k) { return k.coding == c; });
    if ((form = openFile(*fs_, name + std::string(n.suffix)))) {
      chosen = &n;
      break;
    }
  }
  varies = form || archive_;  // an archive's name was looked up in withForms_
  for (const auto& n : kCodings) {
    if (varies) break;
    if (n.suffix.empty()) continue;
    if (auto f = openFile(*fs_, name + std::string(n.suffix))) {
      static_cast<void>(f->Close());
      varies = true;
    }
  }
  return form;
}

void assetHandler::serve(http::ResponseWriter& w, http::Request& r) const {
  if (!r.path.empty() && r.path.back() == '/') r.path += "index.html";
  const std::string& path = r.path;
  std::string name = "/web" + path;
  auto [file, err] = fs_->Open(name);
  if (err) {
    if (err == base::ErrNotExist) {
      http::Error(w, "404 page not found", 404);
    } else {
      base::Log("serving asset " + path + ": " + err.Text() + "\n");
      http::Error(w, "500 - Server error", 500);
    }
    return;
  }
  struct Closer {
    zipshelf::File& f;
    // The answer has gone out; a failing close (of a compressed entry's stream) changes nothing for it.
    ~Closer() { static_cast<void>(f.Close()); }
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
  std::optional<int64_t> mod;
  if (!info.modTime.IsZero()) mod = info.modTime.sec;

  // A compressed form is sent with the plain file's name (for its type) and date, so that
  // conditional requests and ranges work on it as on the plain bytes.
  zipshelf::File* body = file.get();
  std::unique_ptr<zipshelf::File> form;
  if (mayHaveForms(name)) {
    const CodingName* chosen = nullptr;
    bool varies = false;
    form = openForm(name, r.header.Values("Accept-Encoding"), chosen, varies);
    if (varies) w.header().Set("Vary", "Accept-Encoding");
    if (form) {
      w.header().Set("Content-Encoding", chosen->token);
      body = form.get();
    }
  }
  struct FormCloser {
    std::unique_ptr<zipshelf::File>& f;
    ~FormCloser() {
      if (f) static_cast<void>(f->Close());
    }
  } formCloser{form};
  http::ServeContent(w, r, path, mod, *body);
}

}  // namespace

std::vector<Coding> acceptedCodings(std::span<const std::string_view> fieldValues) {
  if (fieldValues.empty()) return {Coding::identity};
  // Weights of br, gzip and identity as named (-1: not named), and of "*".
  std::array<int, 3> named{-1, -1, -1};
  int star = -1;
  for (std::string_view v : fieldValues) {
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string_view::npos) j = v.size();
      std::string_view coding;
      int weight;
      if (parseElement(v.substr(i, j - i), coding, weight)) {
        if (coding == "*") {
          star = std::max(star, weight);
        } else {
          for (size_t k = 0; k < kCodings.size(); k++) {
            bool same = http::ascii::EqualFold(coding, kCodings[k].token) ||
                        (kCodings[k].coding == Coding::gzip && http::ascii::EqualFold(coding, "x-gzip"));
            if (same) named[k] = std::max(named[k], weight);
          }
        }
      }
      i = j + 1;
    }
  }
  // An unnamed coding takes the weight of "*"; identity without either is acceptable, after every
  // coding that is named.
  std::array<std::pair<int, Coding>, 3> ranked;
  for (size_t k = 0; k < kCodings.size(); k++) {
    int wt = named[k] >= 0 ? named[k] : star >= 0 ? star : kCodings[k].coding == Coding::identity ? 1 : 0;
    ranked[k] = {wt, kCodings[k].coding};
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Coding> out;
  for (const auto& [wt, c] : ranked)
    if (wt > 0) out.push_back(c);
  if (std::find(out.begin(), out.end(), Coding::identity) == out.end()) out.push_back(Coding::identity);
  return out;
}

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
  auto h = std::make_shared<const assetHandler>(std::move(fs));
  return [h](http::ResponseWriter& w, http::Request& r) { h->serve(w, r); };
}

}  // namespace assets

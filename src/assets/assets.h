// The static asset handler: request paths map to files under "/web" in the asset store.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "http/http.h"
#include "zipshelf/zipshelf.h"

namespace assets {

// A handler serving the asset store's web/ tree: "index.html" for paths ending in "/", 404 for
// directories and missing files, 500 (with a log line) for other failures, and a 31-day cache for
// requests with a "v" query. A file NAME with NAME.br or NAME.gz beside it is sent in the form that
// the request's Accept-Encoding prefers, with NAME's type and date.
http::Handler ServeAsset(std::shared_ptr<zipshelf::FileSystem> fs);

// The content codings an asset may be stored in besides its plain bytes.
enum class Coding { identity, br, gzip };

// The codings to try for the Accept-Encoding field values given (none: the field is absent), most
// wanted first and each with a weight above zero: brotli before gzip before identity at equal weight;
// "*" stands for every coding not named, "x-gzip" for gzip. Without a field only identity. Identity
// neither named nor covered by "*" comes after the named codings, and it comes last even when it is
// not wanted at all, since every file has its plain form.
std::vector<Coding> acceptedCodings(std::span<const std::string_view> fieldValues);

// True when the query string holds the key "v", with any value.
bool hasVersionQuery(std::string_view rawQuery);

}  // namespace assets

// The static asset handler: request paths map to files under "/web" in the asset store.
#pragma once

#include <memory>

#include "http/http.h"
#include "zipshelf/zipshelf.h"

namespace assets {

// A handler serving the asset store's web/ tree: "index.html" for paths ending in "/", 404 for
// directories and missing files, 500 (with a log line) for other failures, and a 31-day cache for
// requests with a "v" query.
http::Handler ServeAsset(std::shared_ptr<zipshelf::FileSystem> fs);

// True when the query string holds the key "v", with any value.
bool hasVersionQuery(std::string_view rawQuery);

}  // namespace assets

// The documentation app's files that the library carries: the landing page, the app page and its
// script, as an asset store whose web/ tree the static asset handler serves.
#pragma once

#include <memory>
#include <string_view>

#include "zipshelf/zipshelf.h"

namespace webapp {

// The ZIP archive of the app's files, as built with the library.
extern const std::string_view kArchive;

// The asset store over kArchive; the same store on every call.
std::shared_ptr<zipshelf::FileSystem> Store();

}  // namespace webapp

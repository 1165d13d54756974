// The file info of archive directories.
#include "zipshelf/internal.h"

namespace zipshelf {

const FileInfo& fileinfo() {
  static const FileInfo info{.name = "", .size = 0, .mode = kModeDir | 0777, .modTime = {}};
  return info;
}

}  // namespace zipshelf

// Finding the end-of-central-directory record in the tail of a file.
#include "zipshelf/internal.h"

namespace zipshelf {

int64_t findSignatureInBlock(std::string_view b) {
  const auto len = static_cast<int64_t>(b.size());
  // Backwards, so that the last candidate wins; a record whose comment would run past the block is
  // taken for a chance match and skipped. Bytes after the comment are allowed.
  for (int64_t i = len - kEndRecordLen; i >= 0; i--) {
    if (b[i] == 'P' && b[i + 1] == 'K' && b[i + 2] == 0x05 && b[i + 3] == 0x06) {
      int64_t n = le16(b.data() + i + 20);
      if (i + kEndRecordLen + n <= len) return i;
    }
  }
  return -1;
}

}  // namespace zipshelf

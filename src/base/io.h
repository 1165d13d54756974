// Byte sources shared by the layers: a readable, seekable body and where such a body lies in an
// open file. The HTTP content server reads them; the asset store hands them out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/err.h"

namespace base {

// Where a body lies in a file that stays open for the life of the process: the descriptor and the
// offset of the body's first byte.
struct Region {
  int fd = -1;
  int64_t offset = 0;
  const char* file = nullptr;  // the whole file mapped read-only, when it is: the body is at file + offset
};

class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  // Returns the count read and, at the end, ErrEOF.
  [[nodiscard]] virtual std::pair<int64_t, Err> Read(std::span<char> buf) = 0;
  // whence 0: from the start, 1: from the current position, 2: from the end.
  [[nodiscard]] virtual std::pair<int64_t, Err> Seek(int64_t offset, int whence) = 0;
  // The body's file region, when it has one; lets a sender pass it on without copying.
  virtual std::optional<Region> FileRegion() const { return std::nullopt; }
};

}  // namespace base

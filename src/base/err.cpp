/*
 * Defines the shared error values and lowers the first letter of system error texts.
 */
#include "base/err.h"

#include <cstring>

namespace base {

const Err ErrEOF = Err::New("EOF");
const Err ErrNotExist = Err::New("file does not exist");
const Err ErrClosed = Err::New("file already closed");

std::string SysText(int errnum) {
  char buf[128];
  // The returned pointer is used because GNU strerror_r may leave buf untouched.
  return SysText(std::string(strerror_r(errnum, buf, sizeof buf)));
}

std::string SysText(std::string m) {
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) m[0] += 'a' - 'A';
  return m;
}

}  // namespace base

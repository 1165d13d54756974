/*
 * Creates the fixed errors once, so copies compare equal by identity.
 */
#include "base/err.h"

namespace base {

const Err ErrEOF = Err::New("EOF");
const Err ErrNotExist = Err::New("file does not exist");
const Err ErrClosed = Err::New("file already closed");

}  // namespace base

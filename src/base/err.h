// The public header zedorazed/err.h, under the name the program's own code uses, and the text of
// a system error.
#pragma once

#include <string>

#include "zedorazed/err.h"

namespace base {

// A system error's text as this program prints it: in lower case but for a leading acronym, as in
// "address already in use". SysText(message) lowers a text the system gave, such as an
// error_code's message().
std::string SysText(int errnum);
std::string SysText(std::string message);

}  // namespace base

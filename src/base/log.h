// The process log: standard error, one line per message.
// Until SetPrefix is called, lines carry the local date and time ("2006/01/02 15:04:05 ") and no prefix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace base {

// Switches to the given prefix and no time stamp.
void SetLogPrefix(std::string prefix);
// Writes one line; a newline is added when missing. Control characters inside the message (line
// breaks included) and bytes that are not UTF-8 are written as backslash escapes, so that text from
// a client can neither forge a line nor hide one.
void Log(std::string_view message);

// Runs fn with standard error sent to a temporary file and no line logged meanwhile, and returns
// what fn wrote there: for library calls that print on standard error by themselves. When standard
// error cannot be redirected, fn runs as it is and the result is empty.
std::string CaptureStderr(const std::function<void()>& fn);

// %q formatting: a text in double quotes with backslash escapes for quotes, backslashes and
// unprintable characters; printable non-ASCII characters stay as they are.
std::string Quote(std::string_view s);

}  // namespace base

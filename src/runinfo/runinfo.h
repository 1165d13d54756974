// Build information over HTTP: the program's version strings, the toolchain and libraries it was
// built with, the time and the host name, as one JSON object.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <optional>
#include <string>

#include "http/http.h"

namespace runinfo {

// The program's own version strings.
struct CodeVersion {
  std::string CommitHash;
  std::string Tag;
  std::string Branch;
  std::string Full;
};

// The handler answers GET only (405 "method not allowed" otherwise) with
// {"BuildInfo":{"Path","Main","Deps"},"Time","Toolchain":{"Compiler","Arch","Os","Version"},
//  "Hostname","Version":{"CommitHash","Tag","Branch","Full"},"More"}
// where More is what more returns (null when more is empty or returns nothing). more is called
// concurrently from request tasks. BuildInfo.Deps lists the libraries linked in, with the versions
// of their headers at compile time.
http::Handler NewHandler(CodeVersion version, std::function<std::optional<boost::json::value>()> more);

}  // namespace runinfo

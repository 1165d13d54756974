// The protocol handler as an HTTP handler of the program's own HTTP layer: the binding of an API
// record (zedorazed/dazevo.h) put behind a base path.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "http/http.h"
#include "zedorazed/dazevo.h"

namespace dazevo {
namespace detail {

// Builds the handler around a gathered function table (handler.cpp).
[[nodiscard]] std::pair<http::Handler, base::Err> newHandler(std::string path, std::string version, FunctionTable table,
                                                             std::shared_ptr<vovovovar::Section> doc,
                                                             const HandlerOpts* opts);

}  // namespace detail

// The HTTP handler serving api below path (which begins and ends with "/"), or an error: a section
// that is not a record ("dazevo sections must be a struct (not a ptr)"), or two operations with the
// same function name ("duplicate function %s"). Sets the documentation's Version and DazevoVersion.
template <class API>
[[nodiscard]] std::pair<http::Handler, base::Err> NewHandler(std::string path, std::string version, API api,
                                                             std::shared_ptr<vovovovar::Section> doc,
                                                             const HandlerOpts* opts) {
  auto [table, err] = detail::gatherAPI(std::move(api));
  if (err) return {nullptr, err};
  return detail::newHandler(std::move(path), std::move(version), std::move(table), std::move(doc), opts);
}

}  // namespace dazevo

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

// The function table of api, held by the table's entries, or the error of NewHandler.
template <class API>
std::pair<FunctionTable, base::Err> gatherAPI(API api) {
  auto held = std::make_shared<API>(std::move(api));
  FunctionTable table;
  if constexpr (codec::isRecord<API>) {
    if (auto err = gatherFunctions<API>(table, held, held.get())) return {FunctionTable{}, err};
    return {std::move(table), {}};
  } else {
    return {FunctionTable{}, errNotStruct};
  }
}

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

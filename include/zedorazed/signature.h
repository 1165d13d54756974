// What a function table knows of its functions' C++ types, in a form that the documentation check
// and the documentation skeleton read at run time (zedorazed/dazevo.h).
#pragma once

#include <boost/describe.hpp>
#include <boost/json/fwd.hpp>
#include <boost/mp11.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zedorazed/codec.h"
#include "zedorazed/time.h"

namespace dazevo::detail {

struct TypeDesc;
// A type's description, reached through a function so that a record may hold itself.
using TypeRef = const TypeDesc& (*)();

struct FieldDesc {
  std::string_view name;
  TypeRef type;
};

// The wire form of one C++ type.
struct TypeDesc {
  enum class Kind {
    boolean,
    integer,
    floating,
    string,
    timestamp,
    int64s,
    any,
    nullable,
    list,
    map,
    record,
    enumeration
  };
  Kind kind = Kind::any;
  int bits = 0;            // integer, floating
  bool isSigned = false;   // integer
  TypeRef elem = nullptr;  // nullable, list, map
  // record, enumeration: the type's own name, without its namespace
  std::string name;
  // record: its described public members, in order
  std::vector<FieldDesc> (*fields)() = nullptr;
  // enumeration: its enumerators' names and values, in order
  std::vector<std::pair<std::string, int64_t>> values;
};

template <class T>
const TypeDesc& typeOf();

// The name of T as the compiler spells it in this function's signature, without namespaces or
// template arguments.
template <class T>
std::string recordName() {
  std::string_view s = __PRETTY_FUNCTION__;
  auto at = s.find("T = ");
  if (at == std::string_view::npos) return std::string(s);
  s.remove_prefix(at + 4);
  s = s.substr(0, s.find_first_of(";]"));
  s = s.substr(0, s.find('<'));
  if (auto colon = s.rfind("::"); colon != std::string_view::npos) s.remove_prefix(colon + 2);
  return std::string(s);
}

template <class T>
std::vector<FieldDesc> recordFields() {
  std::vector<FieldDesc> out;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto D) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
    out.push_back(FieldDesc{D.name, &typeOf<M>});
  });
  return out;
}

template <class T>
TypeDesc makeType() {
  using K = TypeDesc::Kind;
  TypeDesc d;
  if constexpr (std::is_same_v<T, boost::json::value>) {
    d.kind = K::any;
  } else if constexpr (std::is_same_v<T, Int64s>) {
    d.kind = K::int64s;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    d.kind = K::timestamp;
  } else if constexpr (codec::isOptional<T>::value || codec::isSharedPtr<T>::value) {
    d.kind = K::nullable;
    using E = std::remove_cvref_t<decltype(*std::declval<T&>())>;
    d.elem = &typeOf<E>;
  } else if constexpr (std::is_same_v<T, bool>) {
    d.kind = K::boolean;
  } else if constexpr (codec::isInteger<T>) {
    d.kind = K::integer;
    d.bits = 8 * sizeof(T);
    d.isSigned = std::is_signed_v<T>;
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    d.kind = K::floating;
    d.bits = 8 * sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    d.kind = K::string;
  } else if constexpr (codec::isVector<T>::value || codec::isStdArray<T>::value) {
    d.kind = K::list;
    d.elem = &typeOf<typename T::value_type>;
  } else if constexpr (codec::isVariadic<T>::value) {
    d.kind = K::list;
    d.elem = &typeOf<typename decltype(T::items)::value_type>;
  } else if constexpr (codec::isMap<T>::value) {
    d.kind = K::map;
    d.elem = &typeOf<typename T::mapped_type>;
  } else if constexpr (codec::isEnum<T>) {
    d.kind = K::enumeration;
    d.name = recordName<T>();
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>(
        [&](auto D) { d.values.emplace_back(D.name, static_cast<int64_t>(D.value)); });
  } else if constexpr (codec::isRecord<T>) {
    d.kind = K::record;
    d.name = recordName<T>();
    d.fields = &recordFields<T>;
  } else {
    static_assert(sizeof(T) == 0, "type cannot travel as JSON");
  }
  return d;
}

template <class T>
const TypeDesc& typeOf() {
  static const TypeDesc d = makeType<T>();
  return d;
}

}  // namespace dazevo::detail

# Finds the CPU profiler of gperftools (libprofiler) through pkg-config and defines the imported
# target Profiler::Profiler.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(PC_Profiler QUIET libprofiler)
endif()
find_path(Profiler_INCLUDE_DIR gperftools/profiler.h HINTS ${PC_Profiler_INCLUDE_DIRS})
find_library(Profiler_LIBRARY NAMES profiler HINTS ${PC_Profiler_LIBRARY_DIRS})
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Profiler REQUIRED_VARS Profiler_LIBRARY Profiler_INCLUDE_DIR)
if(Profiler_FOUND AND NOT TARGET Profiler::Profiler)
  add_library(Profiler::Profiler UNKNOWN IMPORTED)
  set_target_properties(Profiler::Profiler PROPERTIES IMPORTED_LOCATION "${Profiler_LIBRARY}"
                                                      INTERFACE_INCLUDE_DIRECTORIES "${Profiler_INCLUDE_DIR}")
endif()
mark_as_advanced(Profiler_INCLUDE_DIR Profiler_LIBRARY)

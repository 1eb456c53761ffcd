find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# The programs run on every customer machine for months, and every shared library they load costs
# resident memory of its own (its symbol tables, relocated data and the code pages around whatever is
# touched). So the C++ libraries are linked from their static archives, where only the code we call ends
# up in the program; OpenSSL, zlib and glibc stay shared, so that the distribution's
# security updates reach them. OFF links everything shared, as before.
option(ORV_STATIC_CXX_DEPS "Link Boost.JSON, yaml-cpp, RE2 and fmt statically" ON)

if(ORV_STATIC_CXX_DEPS)
  set(Boost_USE_STATIC_LIBS ON)
endif()
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

if(ORV_STATIC_CXX_DEPS)
  # fmt's compiled part as a static library of ours, under the usual target name (Debian ships no static
  # libfmt, and the header-only form would compile the whole formatter into every source file).
  find_path(ORV_FMT_INCLUDE_DIR fmt/format-inl.h REQUIRED)
  add_library(orv_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_format.cpp)
  if(CMAKE_BUILD_TYPE MATCHES "Rel" AND NOT ORV_SANITIZE)
    target_compile_options(orv_fmt PRIVATE -ffunction-sections -fdata-sections)
  endif()
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_LINK_LIBRARIES orv_fmt)

  find_library(ORV_YAML_CPP_STATIC NAMES libyaml-cpp.a REQUIRED)
  find_path(ORV_YAML_CPP_INCLUDE_DIR yaml-cpp/yaml.h REQUIRED)
  add_library(yaml-cpp STATIC IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION ${ORV_YAML_CPP_STATIC}
    INTERFACE_INCLUDE_DIRECTORIES ${ORV_YAML_CPP_INCLUDE_DIR})

  find_library(ORV_RE2_STATIC NAMES libre2.a REQUIRED)
  set_property(TARGET PkgConfig::RE2 PROPERTY INTERFACE_LINK_LIBRARIES ${ORV_RE2_STATIC} Threads::Threads)
else()
  find_package(fmt REQUIRED)
  find_package(yaml-cpp REQUIRED)
endif()

if(ORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ORV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

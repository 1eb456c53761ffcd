find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# The programs run on every Linux a fleet has, whatever C library and OpenSSL it ships (or none), so the
# release links them fully static (static-pie): glibc, the C++ runtime, OpenSSL, zlib, c-ares, RE2,
# yaml-cpp, Boost.JSON and fmt, only the code that is called. Nothing is loaded at run time: names are
# resolved by c-ares (net/resolver.h) instead of the C library's name-service modules, OpenSSL reads no
# configuration file and the trusted roots are searched for (net/trust_store.h). A security fix in one of
# these libraries therefore means a new release. Test binaries link the same archives against the
# shared C library. OFF: the C++ libraries static as below, OpenSSL, zlib, c-ares and glibc shared.
option(ORV_STATIC "Link the two programs fully static (static-pie)" ON)
# Without ORV_STATIC: every shared library a program loads costs resident memory of its own (its symbol
# tables, relocated data and the code pages around whatever is touched), so the C++ libraries are still
# linked from their static archives; OFF links everything shared.
option(ORV_STATIC_CXX_DEPS "Link Boost.JSON, yaml-cpp, RE2 and fmt statically" ON)
if(ORV_STATIC AND NOT ORV_STATIC_CXX_DEPS)
  message(FATAL_ERROR "ORV_STATIC needs ORV_STATIC_CXX_DEPS")
endif()
# The find modules cache the library they found: one of the other kind, left by an earlier configure
# of the same build directory with the other setting, is looked for again.
foreach(_lib OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY ZLIB_LIBRARY_RELEASE)
  if(DEFINED CACHE{${_lib}} AND ((ORV_STATIC AND NOT "${${_lib}}" MATCHES "\\.a$") OR
                                 (NOT ORV_STATIC AND "${${_lib}}" MATCHES "\\.a$")))
    unset(${_lib} CACHE)
  endif()
endforeach()
if(ORV_STATIC)
  set(OPENSSL_USE_STATIC_LIBS ON)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()

if(ORV_STATIC_CXX_DEPS)
  set(Boost_USE_STATIC_LIBS ON)
endif()
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
if(ORV_STATIC)
  find_library(ORV_CARES_STATIC NAMES libcares.a REQUIRED)
  set_property(TARGET PkgConfig::CARES PROPERTY INTERFACE_LINK_LIBRARIES ${ORV_CARES_STATIC})
endif()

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

# Warnings, sanitizers and hardening live on this interface target; every target of ours links it.
add_library(orv_flags INTERFACE)
target_compile_features(orv_flags INTERFACE cxx_std_23)
target_compile_options(orv_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2
  -Wimplicit-fallthrough $<$<BOOL:${ORV_WERROR}>:-Werror>)

if(ORV_SANITIZE)
  string(REPLACE ";" "," _orv_san "${ORV_SANITIZE}")
  target_compile_options(orv_flags INTERFACE -fsanitize=${_orv_san} -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  target_link_options(orv_flags INTERFACE -fsanitize=${_orv_san})
endif()

if(CMAKE_BUILD_TYPE MATCHES "Rel" AND NOT ORV_SANITIZE)
  target_compile_options(orv_flags INTERFACE -fstack-protector-strong -D_FORTIFY_SOURCE=2)
  target_link_options(orv_flags INTERFACE -Wl,-z,relro,-z,now)
endif()

# Optimised builds put each function and object in its own section, so that a program's link can drop
# what nothing calls (orv_lean_program below).
if(CMAKE_BUILD_TYPE MATCHES "Rel" AND NOT ORV_SANITIZE)
  target_compile_options(orv_flags INTERFACE -ffunction-sections -fdata-sections)
endif()

# For the two programs: libstdc++ and libgcc linked in (only what is used, and no shared copy of either
# to load), unused sections dropped, and no shared library recorded that nothing calls. Test binaries
# keep the shared runtime: some of their libraries (benchmark) bring it anyway. Sanitizer builds are
# left alone, as the sanitizer runtimes expect the shared C++ runtime.
# lld, when installed, links them: it records a shared library only when a section it keeps uses it,
# where ld.bfd also records libm, needed only by parts of libstdc++ that the link then drops (libm would
# cost a 0.3 MB mapping for nothing).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ORV_HAVE_LLD)
# With ORV_STATIC the program is static-pie: no shared library and no dynamic loader needed, yet loaded at
# a random address like any position-independent program.
function(orv_lean_program target)
  if(ORV_SANITIZE)
    return()
  endif()
  if(ORV_STATIC)
    target_link_options(${target} PRIVATE -static-pie -Wl,-O1)
  elseif(ORV_STATIC_CXX_DEPS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,-O1 -Wl,--as-needed)
  else()
    return()
  endif()
  if(ORV_HAVE_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
  if(CMAKE_BUILD_TYPE MATCHES "Rel")
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
endfunction()

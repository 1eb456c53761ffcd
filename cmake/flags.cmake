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

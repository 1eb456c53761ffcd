# Cross-building for arm64 with Debian's cross toolchain (crossbuild-essential-arm64). The libraries come
# from a directory holding the :arm64 development packages unpacked (ORV_ARM64_SYSROOT; scripts/arm64.sh
# makes it); the C library and the C++ runtime from the toolchain's own /usr/aarch64-linux-gnu. Programs
# built for arm64 run under qemu-aarch64-static (test discovery included).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT ORV_ARM64_SYSROOT)
  set(ORV_ARM64_SYSROOT "$ENV{ORV_ARM64_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${ORV_ARM64_SYSROOT}/usr/include")
  message(FATAL_ERROR "ORV_ARM64_SYSROOT (${ORV_ARM64_SYSROOT}) holds no unpacked arm64 packages; run scripts/arm64.sh")
endif()
# Try-compiles see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORV_ARM64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${ORV_ARM64_SYSROOT}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The packages' headers (the architecture's own first), after the toolchain's C and C++ headers.
set(CMAKE_C_FLAGS_INIT "-idirafter ${ORV_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu -idirafter ${ORV_ARM64_SYSROOT}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${ORV_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")

set(ENV{PKG_CONFIG_LIBDIR} "${ORV_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ORV_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORV_ARM64_SYSROOT}")

find_program(ORV_QEMU_AARCH64 qemu-aarch64-static)
if(ORV_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORV_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()

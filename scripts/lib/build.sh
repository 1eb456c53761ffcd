# Sourced by scripts/test.sh and scripts/demo.sh: the one way build/ is configured, so that running one
# after the other compiles nothing twice (a changed flag would make the second rebuild everything).

orv_jobs=${ORV_JOBS:-$(nproc)}  # ORV_JOBS caps the parallelism on a shared machine

orv_launcher=()
if command -v ccache >/dev/null; then
  orv_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD"  # hits across clones in different directories
fi

# build/: optimised like a release, without debug information (it only slows the compile here), with
# the end-to-end tests registered.
orv_release_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
                  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DORV_SANITIZE= -DORV_BUILD_E2E=ON)

# Configures a build directory, warnings as errors; the log is printed only when configuring fails.
orv_configure() {  # dir, extra cmake args...
  local dir=$1; shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja -DORV_WERROR=ON "${orv_launcher[@]}" "$@" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; return 1; }
}

orv_configure_release() {
  orv_configure build "${orv_release_args[@]}"
}

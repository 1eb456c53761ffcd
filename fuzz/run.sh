#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a while.
#   fuzz/run.sh [seconds per target, default 120] [target...]
# New inputs go to a scratch corpus under build-fuzz/; the seeds in fuzz/corpus stay small. A crash
# leaves its input as build-fuzz/crash-* and stops the run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-120}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_line_splitter fuzz_last_line fuzz_path_field fuzz_duration fuzz_exceptions_yaml
  fuzz_rules_override fuzz_strip_orvane_tags fuzz_parse_event fuzz_compare_versions fuzz_sbom_roundtrip)

cxx=$(command -v clang++-16 || command -v clang++)
cc=$(command -v clang-16 || command -v clang)
# libstdc++ 12 offers std::expected only to compilers that announce C++20 concepts in full; clang
# implements what <expected> needs but announces less.
CC=$cc CXX=$cxx cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORV_BUILD_FUZZ=ON -DORV_BUILD_TESTS=OFF -DORV_BUILD_E2E=OFF -DORV_WERROR=OFF \
  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined" >/dev/null
cmake --build build-fuzz -j3 --target "${targets[@]}"

for t in "${targets[@]}"; do
  scratch=build-fuzz/corpus/$t
  mkdir -p "$scratch"
  echo "== $t for ${secs}s"
  (cd build-fuzz && ./bin/"$t" -max_total_time="$secs" -rss_limit_mb=1024 -max_len=200000 \
    -print_final_stats=1 "corpus/$t" "../fuzz/corpus/$t" 2>&1 | grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY)" || true)
  if ls build-fuzz/crash-* >/dev/null 2>&1; then
    echo "crash found: $(ls build-fuzz/crash-*)"
    exit 1
  fi
done

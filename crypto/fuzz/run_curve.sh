#!/usr/bin/env bash
# Builds the curve fuzz targets with clang's libFuzzer, ASan and UBSan into <build>/fuzz-<target>
# and runs each for a bounded time (QUVO_FUZZ_SECONDS, default 12) from its committed seeds.
# Usage: run_curve.sh <crypto source dir> <build dir>
set -euo pipefail
src=$1
out=$2
seconds=${QUVO_FUZZ_SECONDS:-12}
cxx=${QUVO_FUZZ_CXX:-clang++-14}
flags=(-std=c++20 -O2 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$src")
lib=("$src"/curve/edwards25519.cpp "$src"/curve/scalar25519.cpp "$src"/curve/x25519.cpp
     "$src"/curve/ed25519.cpp "$src"/hash/sha512.cpp)
read -r -a sodium <<<"$(pkg-config --cflags --libs libsodium)"

for target in x25519 ed25519_verify; do
  dir=$out/fuzz-$target
  mkdir -p "$dir/corpus"
  "$cxx" "${flags[@]}" "$src/fuzz/${target}_fuzz.cpp" "${lib[@]}" "${sodium[@]}" -o "$dir/$target"
  "$dir/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir/corpus" "$src/fuzz/corpus/$target"
done

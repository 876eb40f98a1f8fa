#!/bin/sh
# Builds every crypto/fuzz/*_fuzz.cpp with clang++-14, libFuzzer, ASan and UBSan, and runs each
# for a bounded time over a scratch corpus seeded from crypto/fuzz/corpus/<target>/.
# Usage: run.sh <source dir> <build dir>   (FUZZ_SECONDS per target, default 12; FUZZ_ONLY or
# FUZZ_SKIP: space-separated target names to run alone or to leave out)
set -eu
src=$1
out=$2/fuzz-crypto
seconds=${FUZZ_SECONDS:-12}
cxx=${FUZZ_CXX:-clang++-14}
flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -I$src/crypto"

mkdir -p "$out/obj"
# The library sources, as crypto/CMakeLists.txt gathers them, compiled at most 8 at a time.
list="$out/sources.txt"
: > "$list"
for f in "$src"/crypto/*/*.cpp; do
  case "$f" in *_test.cpp|*/bench/*|*/fuzz/*|*/wasm/*|*/test/*) continue ;; esac
  echo "$f" >> "$list"
done
export cxx flags out
xargs -P 8 -I{} sh -c 'f={}; d=$(basename "$(dirname "$f")"); \
  $cxx $flags -fsanitize=fuzzer-no-link -c "$f" -o "$out/obj/${d}_$(basename "$f" .cpp).o"' < "$list"
objs=""
while read -r f; do
  objs="$objs $out/obj/$(basename "$(dirname "$f")")_$(basename "$f" .cpp).o"
done < "$list"

status=0
for f in "$src"/crypto/fuzz/*_fuzz.cpp; do
  name=$(basename "$f" .cpp)
  case " ${FUZZ_SKIP:-} " in *" $name "*) continue ;; esac
  if [ -n "${FUZZ_ONLY:-}" ]; then
    case " $FUZZ_ONLY " in *" $name "*) ;; *) continue ;; esac
  fi
  $cxx $flags -fsanitize=fuzzer "$f" $objs -lsodium -lcrypto -o "$out/$name"
  mkdir -p "$out/corpus/$name"
  seeds="$src/crypto/fuzz/corpus/$name"
  test -d "$seeds" || seeds=""
  echo "run.sh: $name for ${seconds}s"
  if ! (cd "$out" && "./$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        "corpus/$name" $seeds > "$name.log" 2>&1); then
    echo "run.sh: $name FAILED; see $out/$name.log" >&2
    tail -40 "$out/$name.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$out/$name.log" | tail -2
  fi
done
exit $status

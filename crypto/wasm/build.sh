#!/usr/bin/env bash
# Builds the crypto module's WebAssembly file with Debian's emscripten: the crypto sources and
# exports.cpp, standalone (no JavaScript glue), for the page's own loader. Rebuilds only when a
# crypto source is newer than the output.
#   crypto/wasm/build.sh [output]   (default: web/src/security/generated/quvo-crypto.wasm)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/web/src/security/generated/quvo-crypto.wasm}

mapfile -t sources < <(find "$root/crypto" -mindepth 2 -maxdepth 2 -name '*.cpp' \
  ! -name '*_test.cpp' ! -path '*/bench/*' ! -path '*/fuzz/*' ! -path '*/test/*' \
  ! -path '*/interop/*' ! -path '*/wasm/*' | sort)
sources+=("$root/crypto/wasm/exports.cpp")

if [[ -f "$out" && -z "$(find "$root/crypto" \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \
      -o -name build.sh \) -newer "$out" -print -quit)" ]]; then
  exit 0
fi

command -v em++ >/dev/null || { echo "crypto/wasm/build.sh: em++ not found (Debian package emscripten)" >&2; exit 1; }
# Debian's emscripten runs its JavaScript steps with modules (acorn) from the shared folder.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags=(-std=c++20 -O3 -mbulk-memory -DNDEBUG -fno-exceptions -fno-rtti -I"$root/crypto"
       -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast -Werror)
# Bulk memory makes memset and memcpy single instructions (Argon2id wipes 64 MiB). SIMD only for
# Argon2's block fill, written for it: the AES code compiled for SIMD gave wrong output.
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} sh -c \
  'case "{}" in */kdf/argon2.cpp) simd=-msimd128 ;; *) simd= ;; esac
   em++ "$@" $simd -c "{}" -o "$0/$(echo "{}" | md5sum | cut -c1-12).o"' "$work" "${flags[@]}"

# quvo_random_bytes is the page's import; everything else is in the module.
mkdir -p "$(dirname "$out")"
em++ -O3 -mbulk-memory -fno-exceptions -fno-rtti -sSTANDALONE_WASM --no-entry -sALLOW_MEMORY_GROWTH=1 \
  -sINITIAL_MEMORY=2MB -sTOTAL_STACK=256KB -sERROR_ON_UNDEFINED_SYMBOLS=0 \
  "$work"/*.o -o "$work/quvo-crypto.wasm" 2> >(grep -v 'undefined symbol: quvo_random_bytes' >&2)
mv "$work/quvo-crypto.wasm" "$out"
echo "crypto/wasm/build.sh: wrote ${out#"$root"/}"

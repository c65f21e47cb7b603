#!/usr/bin/env bash
# Builds the peer-group fuzz target with clang's libFuzzer and runs it for a
# bounded time. Not part of CI or `make test`.
#   fuzz/run.sh [seconds]      (default 120)
# Crash inputs are written to build-fuzz/crashes/; the growing corpus stays in
# build-fuzz/corpus/ between runs.
set -euo pipefail
SECONDS_TO_RUN="${1:-120}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$ROOT/build-fuzz"

# clang and its runtime libraries (libFuzzer, sanitizers) from Debian.
FUZZER_LIB="/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a"
# shellcheck disable=SC2086
if ! command -v clang++ >/dev/null || ! ls $FUZZER_LIB >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev >/dev/null
fi

mkdir -p "$OUT/corpus" "$OUT/crashes"
SRCS=(
  "$ROOT"/src/peergroup/*.cc
  "$ROOT/src/common/log.cc"
  "$ROOT/src/common/json.cc"
  "$ROOT/src/stream/streamread.cc"
  "$ROOT/fuzz/link_stubs.cc"
  "$ROOT/fuzz/peergroup_fuzz.cc"
)
echo "building $OUT/peergroup_fuzz"
FLAGS=(-std=c++20 -g -O1 -ffp-contract=off -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -I"$ROOT/src")
mkdir -p "$OUT/obj"
OBJS=()
for src in "${SRCS[@]}"; do
  obj="$OUT/obj/$(echo "${src#$ROOT/}" | tr '/' '_').o"
  OBJS+=("$obj")
  # Rebuild when the source or any header of the sources involved is newer.
  if [ ! -f "$obj" ] || [ -n "$(find "$src" "$ROOT/src/peergroup" "$ROOT/src/stream" \
         "$ROOT/src/common" -newer "$obj" -name '*.h' -o -newer "$obj" -path "$src" \
         2>/dev/null | head -1)" ]; then
    clang++ "${FLAGS[@]}" -c "$src" -o "$obj" &
  fi
  # Two compilers at a time.
  while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n; done
done
wait
clang++ -fsanitize=fuzzer,address,undefined "${OBJS[@]}" -o "$OUT/peergroup_fuzz" -lpthread

echo "fuzzing for ${SECONDS_TO_RUN}s"
# -close_fd_mask=1 silences the analysis' console lines (stdout).
"$OUT/peergroup_fuzz" -max_total_time="$SECONDS_TO_RUN" -close_fd_mask=1 -max_len=4096 \
  -artifact_prefix="$OUT/crashes/" -print_final_stats=1 \
  "$OUT/corpus" "$ROOT/fuzz/seeds"

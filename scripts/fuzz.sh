#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ (clang-16, a build folder of
# their own) and runs each for a bounded time, starting from its seed corpus
# in fuzz/corpus/<target>/. A crash, a sanitizer report, a broken invariant
# or a time-out fails the run; the input that caused it is left as
# <build>/fuzz-artifacts/<target>-crash-... (or -leak-, -timeout-, -oom-).
# Inputs found on the way go to a temporary folder, not into the seeds.
#
#   QEL_FUZZ_SECONDS=20       time per target
#   QEL_FUZZ_RSS_MB=2048      memory limit per target
#   QEL_FUZZ_BUILD_DIR=build-fuzz
#
# Arguments name targets (default: all), for example: bash scripts/fuzz.sh ctl_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${QEL_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${QEL_FUZZ_SECONDS:-20}
rss=${QEL_FUZZ_RSS_MB:-2048}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_FUZZ=ON -DQEL_WERROR=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 "${launcher[@]}" >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(input_fuzz files_fuzz clip_fuzz ctl_fuzz host_fuzz sdp_fuzz)
fi

# Debian's clang-16 brings no symbolizer of its own; LLVM 14's reads its
# debug information.
for s in /usr/lib/llvm-16/bin/llvm-symbolizer /usr/lib/llvm-14/bin/llvm-symbolizer; do
  if [[ -x $s ]]; then
    export ASAN_SYMBOLIZER_PATH=$s
    break
  fi
done
unset DISPLAY WAYLAND_DISPLAY

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
for t in "${targets[@]}"; do
  extra=()
  # A session finishes its work on threads after the input returns, so the
  # leak check between inputs would scan the whole heap after every input;
  # memory growth shows in the RSS limit and in long runs' peak instead.
  [[ $t == ctl_fuzz ]] && extra+=(-detect_leaks=0)
  mkdir -p "$work/$t"
  echo "== $t (${seconds} s)"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb="$rss" -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "${extra[@]}" \
    "$work/$t" "fuzz/corpus/$t" >"$work/$t.log" 2>&1; then
    tail -n 60 "$work/$t.log"
    failed+=("$t")
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$t.log" | tr '\n' ' '
    echo
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzzing failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi

#!/usr/bin/env bash
# Prints sealcheck beside `minisign -Vm … -H` on the same payload (1 GiB by default, made here
# and deleted after): wall time of each (best of three, page cache warm), their ratio, and the
# peak resident set size of each.
#   bench/sealcheck/run.sh            builds a release sealcheck under build/bench when needed
#   SEALCHECK=path PAYLOAD_MIB=256 bench/sealcheck/run.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
sealcheck=$(realpath -m "${SEALCHECK:-$top/build/bench/apps/desktop/src/bin/sealcheck/sealcheck}")
if [ -z "${SEALCHECK:-}" ]; then
  cmake -S "$top" -B "$top/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_GUI=OFF \
    -DCORVEL_TESTS=OFF >/dev/null
  cmake --build "$top/build/bench" --target sealcheck >/dev/null
fi
mib=${PAYLOAD_MIB:-1024}

mkdir -p "$top/build"
work=$(mktemp -d "$top/build/sealcheck-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c $((mib * 1024 * 1024)) /dev/urandom > payload
minisign -G -W -f -p key.pub -s key.key >/dev/null
minisign -S -s key.key -m payload -x payload.minisig >/dev/null
base64 -w0 payload.minisig > payload.sig
key=$(base64 -w0 key.pub)
cat payload > /dev/null

# Runs a command once; prints "<seconds> <peak KiB>".
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  cat "$work/time"
}
best() {  # the run with the least time of three
  local best_t="" best_m=""
  for _ in 1 2 3; do
    read -r t m < <(measure "$@")
    if [ -z "$best_t" ] || awk "BEGIN{exit !($t < $best_t)}"; then best_t=$t; best_m=$m; fi
  done
  echo "$best_t $best_m"
}

read -r seal_t seal_m < <(best "$sealcheck" payload payload.sig "$key")
read -r mini_t mini_m < <(best minisign -Vm payload -x payload.minisig -p key.pub -H -q)

printf 'payload: %d MiB\n' "$mib"
printf '%-10s %10s %14s\n' tool seconds 'peak RSS KiB'
printf '%-10s %10s %14s\n' sealcheck "$seal_t" "$seal_m"
printf '%-10s %10s %14s\n' minisign "$mini_t" "$mini_m"
awk -v a="$seal_t" -v b="$mini_t" -v c="$seal_m" -v d="$mini_m" \
  'BEGIN { printf "time ratio sealcheck/minisign: %.2f (target <= 0.80)\npeak RSS ratio: %.2f (target <= 1.00)\n", (b > 0 ? a / b : 0), c / d }'

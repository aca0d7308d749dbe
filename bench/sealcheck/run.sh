#!/usr/bin/env bash
# Prints sealcheck beside `minisign -Vm … -H` on the same payload (1 GiB by default, made here
# and deleted after), and beside the limit: the in-memory BLAKE2b-512 time of each candidate
# (libsodium, libcrypto) over the same bytes, mapped and faulted in (blake2b_speed). Seven rounds,
# each running the three in turn with the page cache warm; the best time of each is kept. Then
# the ratios to the targets and the peak resident set size of both tools.
#   bench/sealcheck/run.sh            builds a release sealcheck and blake2b_speed under build/bench
#   SEALCHECK=path BLAKE2B_SPEED=path PAYLOAD_MIB=256 bench/sealcheck/run.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
sealcheck=$(realpath -m "${SEALCHECK:-$top/build/bench/apps/desktop/src/bin/sealcheck/sealcheck}")
speed=$(realpath -m "${BLAKE2B_SPEED:-$top/build/bench/bench/sealcheck/blake2b_speed}")
if [ -z "${SEALCHECK:-}" ] || [ -z "${BLAKE2B_SPEED:-}" ]; then
  cmake -S "$top" -B "$top/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_GUI=OFF \
    -DCORVEL_TESTS=OFF >/dev/null
  cmake --build "$top/build/bench" --target sealcheck blake2b_speed >/dev/null
fi
engine=given
if [ -z "${SEALCHECK:-}" ]; then
  engine=$(sed -n 's/^CORVEL_BLAKE2B:STRING=//p' "$top/build/bench/CMakeCache.txt")
  [ "$engine" = auto ] && engine="$(sed -n 's/^CORVEL_BLAKE2B_MEASURED:INTERNAL=//p' "$top/build/bench/CMakeCache.txt") (measured)"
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
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

seal_t="" seal_m="" mini_t="" mini_m="" sodium_t="" crypto_t=""
for _ in 1 2 3 4 5 6 7; do
  read -r t m < <(measure "$sealcheck" payload payload.sig "$key")
  [ "$(min "$seal_t" "$t")" = "$t" ] && { seal_t=$t; seal_m=$m; }
  read -r t m < <(measure minisign -Vm payload -x payload.minisig -p key.pub -H -q)
  [ "$(min "$mini_t" "$t")" = "$t" ] && { mini_t=$t; mini_m=$m; }
  "$speed" payload > "$work/speed"
  sodium_t=$(min "$sodium_t" "$(awk '$1 == "libsodium" { print $2 }' "$work/speed")")
  crypto_t=$(min "$crypto_t" "$(awk '$1 == "libcrypto" { print $2 }' "$work/speed")")
done
fastest=$(min "$sodium_t" "$crypto_t")

printf 'payload: %d MiB; load: %s\n' "$mib" "$(uptime | sed 's/.*load average: //')"
printf 'sealcheck BLAKE2b-512: %s\n' "$engine"
printf '%-28s %10s %14s\n' '' seconds 'peak RSS KiB'
printf '%-28s %10s %14s\n' sealcheck "$seal_t" "$seal_m"
printf '%-28s %10s %14s\n' 'minisign -Vm -H' "$mini_t" "$mini_m"
awk -v t="$sodium_t" -v n="$mib" 'BEGIN { printf "%-28s %10.3f %9.0f MiB/s\n", "libsodium hash, in memory", t, n / t }'
awk -v t="$crypto_t" -v n="$mib" 'BEGIN { printf "%-28s %10.3f %9.0f MiB/s\n", "libcrypto hash, in memory", t, n / t }'
awk -v a="$seal_t" -v b="$mini_t" -v f="$fastest" -v c="$seal_m" -v d="$mini_m" 'BEGIN {
  printf "time sealcheck/minisign:          %.3f (target <= 0.50)\n", a / b
  printf "time sealcheck/fastest in memory: %.3f (target <= 1.10)\n", a / f
  printf "peak RSS sealcheck/minisign:      %.3f (target <= 2.00)\n", c / d
}'

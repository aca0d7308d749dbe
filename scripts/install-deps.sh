#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/deps/<group>.apt for the groups named on the
# command line (every list in scripts/deps when none is named), then the npm packages of every folder that holds
# a package-lock.json when the "test" group is asked for. Runs as root on Debian 12.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
groups=("$@")
if [ ${#groups[@]} -eq 0 ]; then
  for list in "$here"/deps/*.apt; do groups+=("$(basename "$list" .apt)"); done
fi

wanted=()
for g in "${groups[@]}"; do
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    wanted+=("$pkg")
  done < "$here/deps/$g.apt"
done

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ " ${groups[*]} " == *" test "* ]] || [ $# -eq 0 ]; then
  # Node.js may come from elsewhere than Debian (with its own npm); install Debian's only if absent.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  while read -r lock; do
    dir=$(dirname "$lock")
    echo "npm ci in ${dir#$top/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  done < <(find "$top" -name package-lock.json -not -path '*/node_modules/*' | sort)
fi

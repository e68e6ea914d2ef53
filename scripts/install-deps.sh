#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent:
# quiet and quick when everything is already present. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libasio-dev libplist-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-dnspython bind9 dnsutils knot-dnsutils iproute2 procps
  dpkg-dev file help2man lintian
  libnftables-dev nftables
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(dnsperf dnsdist util-linux)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

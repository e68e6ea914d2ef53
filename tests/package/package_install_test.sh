#!/usr/bin/env bash
# Installs the package that package_contents_test.sh built on this machine, upgrades it over
# itself, removes it and purges it, checking the files, modes, units and state folder at
# each step and that purge leaves nothing behind. Runs only where that is safe: as root,
# with dpkg, without a running systemd (it would start the services for real), and with
# no velmora installed or left over; otherwise it is skipped (exit 77).
# usage: package_install_test.sh PACKAGE_DIR VERSION
set -euo pipefail
version=$2
deb="$1/velmora_${version}_$(dpkg --print-architecture).deb"

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

units=(velmora-agent.service velmora-dnsproxy.service)
programs=(velmora-agent velmora-dnsproxy)
wants=/etc/systemd/system/multi-user.target.wants

# Every path the package or its scripts create, dpkg's own records included.
traces() {
  { find /usr/bin /lib/systemd/system /etc/systemd/system /var/lib/systemd /usr/share/doc \
    /usr/share/man/man8 /var/lib/velmora /run/velmora /var/lib/dpkg/info -maxdepth 3 \
    -name '*velmora*' \
    2>/dev/null || true; } | sort
}

[[ $(id -u) == 0 ]] || skip "not root"
for tool in apt-get dpkg-query deb-systemd-helper systemctl systemd-analyze; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
[[ ! -d /run/systemd/system ]] || skip "systemd runs here: installing would start the services"
[[ -f $deb ]] || fail "no $deb (package_contents_test makes it)"

# One package test at a time on this machine, whichever build tree it runs from.
exec 9>/run/lock/velmora-package-test.lock
flock -w 600 9 || fail "another package test holds /run/lock/velmora-package-test.lock"
if dpkg-query -W velmora >/dev/null 2>&1 || [[ -n $(traces) ]]; then
  skip "velmora is installed here or has left files behind: $(traces | tr '\n' ' ')"
fi

log=$(mktemp)
installed=0
cleanup() {
  if ((installed)); then
    apt-get -y -q -o DPkg::Lock::Timeout=300 purge velmora >/dev/null 2>&1 ||
      dpkg --purge velmora >/dev/null 2>&1 || true
  fi
  rm -f "$log"
}
trap cleanup EXIT

apt() {
  if ! DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300 "$@" \
    >"$log" 2>&1; then
    cat "$log" >&2
    fail "apt-get $*"
  fi
}

# The dependencies are already here, since the build used them: apt must fetch nothing.
other_packages=$(apt-get -s -q install "$deb" 2>/dev/null | awk '$1 == "Inst" && $2 != "velmora"')
[[ -z $other_packages ]] || fail "installing would fetch more packages: $other_packages"

expect() { # expect WHAT ACTUAL EXPECTED
  [[ $2 == "$3" ]] || fail "$1: '$2', expected '$3'"
}

check_installed() {
  expect "dpkg status" "$(dpkg-query -W -f='${Status} ${Version}' velmora)" \
    "install ok installed $version"
  for program in "${programs[@]}"; do
    expect "/usr/bin/$program" "$(stat -c '%a %U:%G' "/usr/bin/$program")" "755 root:root"
    expect "$program --version" "$("/usr/bin/$program" --version)" "$program $version"
  done
  for unit in "${units[@]}"; do
    expect "$unit" "$(stat -c '%a %U:%G' "/lib/systemd/system/$unit")" "644 root:root"
  done
  expect "/var/lib/velmora" "$(stat -c '%F %a %U:%G' /var/lib/velmora)" "directory 700 root:root"
}

expect_enabled() { # expect_enabled UNIT yes|no
  local link=no
  if [[ -L $wants/$1 ]]; then
    expect "$wants/$1" "$(readlink "$wants/$1")" "/lib/systemd/system/$1"
    link=yes
  fi
  expect "$1 enabled" "$link" "$2"
}

echo "== install (systemd not running: the services are enabled, not started)"
installed=1
apt install "$deb"
check_installed
for unit in "${units[@]}"; do
  expect_enabled "$unit" yes
done
systemd-analyze verify "${units[@]/#//lib/systemd/system/}" ||
  fail "systemd-analyze verify rejects the installed units"

echo "== upgrade over itself keeps the store, the folder's mode and a disabled service"
echo "store" >/var/lib/velmora/dnsproxy.plist
chmod 0755 /var/lib/velmora
systemctl disable velmora-agent.service 2>/dev/null
apt install --reinstall "$deb"
check_installed
expect "store after upgrade" "$(cat /var/lib/velmora/dnsproxy.plist)" "store"
expect_enabled velmora-agent.service no
expect_enabled velmora-dnsproxy.service yes

echo "== remove keeps the store"
apt remove velmora
expect "dpkg status" "$(dpkg-query -W -f='${Status}' velmora)" "deinstall ok config-files"
for path in /usr/bin/velmora-agent /usr/bin/velmora-dnsproxy /lib/systemd/system/velmora-agent.service \
  /lib/systemd/system/velmora-dnsproxy.service /usr/share/doc/velmora; do
  [[ ! -e $path ]] || fail "$path is left after remove"
done
expect "store after remove" "$(cat /var/lib/velmora/dnsproxy.plist)" "store"

echo "== purge leaves nothing behind"
apt purge velmora
installed=0
left=$(traces)
[[ -z $left ]] || fail "left after purge: $left"
status=$(dpkg-query -W -f='${Status}' velmora 2>/dev/null || true)
[[ -z $status || $status == *not-installed ]] || fail "dpkg still has velmora: $status"
echo "ok"

#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks what it carries: the files and
# their modes, the control fields, the maintainer scripts, the programs' --version, and
# lintian. Leaves the package in OUT_DIR for package_install_test.sh.
# usage: package_contents_test.sh BUILD_DIR SOURCE_DIR VERSION OUT_DIR
set -euo pipefail
build_dir=$1 source_dir=$2 version=$3 out_dir=$4

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$out_dir"
mkdir -p "$out_dir"
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$out_dir" >"$out_dir/cpack.log" 2>&1 ||
  { cat "$out_dir/cpack.log" >&2; fail "cpack"; }
arch=$(dpkg --print-architecture)
deb="$out_dir/velmora_${version}_${arch}.deb"
[[ -f "$deb" ]] || fail "no $deb"

echo "== files and modes"
# Every regular file with its mode and owner; the state folder is made by postinst, so
# nothing under /var is shipped.
expected_files="-rw-r--r-- root/root ./lib/systemd/system/velmora-agent.service
-rw-r--r-- root/root ./lib/systemd/system/velmora-dnsproxy.service
-rwxr-xr-x root/root ./usr/bin/velmora-agent
-rwxr-xr-x root/root ./usr/bin/velmora-dnsproxy
-rw-r--r-- root/root ./usr/share/doc/velmora/README.md
-rw-r--r-- root/root ./usr/share/doc/velmora/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/velmora/copyright
-rw-r--r-- root/root ./usr/share/man/man8/velmora-agent.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/velmora-dnsproxy.8.gz"
listing=$(dpkg-deb -c "$deb")
actual_files=$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$listing" | sort -k3)
diff <(sort -k3 <<<"$expected_files") <(echo "$actual_files") || fail "file list differs (- expected, + shipped)"
odd_dirs=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print}' <<<"$listing")
[[ -z "$odd_dirs" ]] || fail "directories with another mode or owner: $odd_dirs"

echo "== control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == velmora ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), the build says $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for library in libc6 libstdc++6 libplist; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
changelog_version=$(dpkg-parsechangelog -l "$source_dir/packaging/debian/changelog" -S Version)
[[ $changelog_version == "$version" ]] ||
  fail "packaging/debian/changelog starts at $changelog_version, the build is $version"

echo "== maintainer scripts"
control="$out_dir/control"
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  [[ -x "$control/$script" ]] || fail "$script missing or not executable"
  sh -n "$control/$script" || fail "$script does not parse"
  # Each shipped unit is enabled, stopped and purged by name.
  for unit in velmora-agent.service velmora-dnsproxy.service; do
    grep -q "$unit" "$control/$script" || fail "$script never names $unit"
  done
done

echo "== shipped files"
root="$out_dir/root"
dpkg-deb -x "$deb" "$root"
for unit in velmora-agent.service velmora-dnsproxy.service; do
  cmp "$source_dir/packaging/$unit" "$root/lib/systemd/system/$unit" || fail "$unit differs"
done
for program in velmora-dnsproxy velmora-agent; do
  said=$("$root/usr/bin/$program" --version)
  [[ $said == "$program $version" ]] || fail "$program --version: '$said'"
  zgrep -qF -- '\-\-version' "$root/usr/share/man/man8/$program.8.gz" ||
    fail "$program.8 lacks the options"
done

echo "== lintian"
lintian_status=0
lintian_output=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || lintian_status=$?
grep -v 'running with root privileges' <<<"$lintian_output" || true
((lintian_status == 0)) || fail "lintian reports errors or warnings"
echo "ok: $deb"

#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds the programs with Debian's
# compiler and linker flags for packages (every hardening feature on) and leaves
# build-package/velmora_<version>_<arch>.deb. Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# CMake reads CFLAGS, CXXFLAGS and LDFLAGS when it first configures build-package; the
# preprocessor flags (_FORTIFY_SOURCE) go in with the compiler flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS
cmake --preset package >/dev/null
cmake --build --preset package --target package
ls build-package/velmora_*.deb

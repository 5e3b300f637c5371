#!/usr/bin/env bash
# Builds the Debian package and prints its path:
# build-package/package/tovan-server_<version>-<release>_<arch>.deb
#
# It is built as Debian builds its own packages: with the compiler and linker flags of
# dpkg-buildflags and every hardening feature of this release (PIE, stack protector,
# fortify, full RELRO, immediate binding; control-flow protection where the release has
# it), in a build directory of its own so that the development build keeps its flags.
# DEB_CXXFLAGS_APPEND and the other DEB_* variables of dpkg-buildflags(1) adjust them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh package
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# CMake has no place for preprocessor flags of their own: they go with the compiler's.
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake --preset package -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build --preset package -j "$(nproc)" >&2
rm -f build-package/package/tovan-server_*.deb
cpack --config build-package/CPackConfig.cmake >&2
ls build-package/package/tovan-server_*.deb

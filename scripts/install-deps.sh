#!/usr/bin/env bash
# Installs the Debian packages the host needs, on Debian 12 and 13 and on Ubuntu 24.04:
#
#   scripts/install-deps.sh run       building and running the host (scripts/run-host.sh)
#   scripts/install-deps.sh package   that, and building the Debian package (scripts/package.sh)
#   scripts/install-deps.sh test      all of it, and the tests, benchmarks and fuzzing (scripts/test.sh)
#
# Idempotent: packages already present are skipped, and apt is not touched at all (no
# update, no install) when nothing is missing. Installing needs root or sudo; without
# either it prints the apt-get line to run as root and exits with status 1.
set -euo pipefail

what=${1:-test}
case $what in
  run | package | test) ;;
  *)
    echo "usage: $0 [run|package|test]" >&2
    exit 2
    ;;
esac

# Names that are the same on every supported release, one list per purpose.
# Building and running the host.
run_packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-l10n-tools qt6-qpa-plugins
  libssl-dev libsqlite3-dev zlib1g-dev libqrencode-dev
)
# Building the Debian package.
package_packages=(
  file librsvg2-bin
)
# The tests, benchmarks, fuzzing, screenshots and the package check.
test_packages=(
  ccache
  qt6-websockets-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openssl
  clang clang-format
  avahi-daemon avahi-utils dbus iproute2
  lintian devscripts desktop-file-utils appstream man-db systemd
  xvfb xauth
  python3-dbusmock
  qt6-translations-l10n trayer xdotool adwaita-icon-theme breeze-icon-theme fonts-dejavu-core
  libvterm-dev python3-pyte
)

packages=("${run_packages[@]}")
if [ "$what" != run ]; then packages+=("${package_packages[@]}"); fi
if [ "$what" = test ]; then
  packages+=("${test_packages[@]}")
  # Node.js and npm, for the tests that install and drive the real claude program. Any
  # working pair will do: NodeSource's nodejs, for one, bundles npm and conflicts with
  # Debian's npm package.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
fi

# The oldest Boost whose JSON library the build accepts (CMakeLists.txt asks for it).
boost_minimum=1.81

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

# The version apt would install, empty when the name has none (unknown, or only virtual).
candidate() {
  apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" { print $2 }'
}

# Boost.JSON's development files. Releases whose default Boost has it ship the unversioned
# libboost-json-dev (Debian 13, Ubuntu 24.04); Debian 12's default Boost (1.74) predates it,
# so there only a versioned package such as libboost-json1.81-dev exists.
boost_json_installed() {
  local name version
  while read -r name version; do
    case $name in
      libboost-json-dev) ;;
      libboost-json1.*-dev) version=${name#libboost-json}; version=${version%-dev} ;;
      *) continue ;;
    esac
    if dpkg --compare-versions "$version" ge "$boost_minimum" && installed "$name"; then
      echo "$name"
      return
    fi
  done < <(dpkg-query -W -f='${Package} ${Version}\n' 'libboost-json*-dev' 2>/dev/null)
}

boost_json_available() {
  local version name
  version=$(candidate libboost-json-dev)
  if [ -n "$version" ] && dpkg --compare-versions "$version" ge "$boost_minimum"; then
    echo libboost-json-dev
    return
  fi
  # The newest versioned one that is new enough.
  for name in $(apt-cache pkgnames libboost-json1. | grep -E '^libboost-json1\.[0-9]+-dev$' | sort -rV); do
    version=${name#libboost-json}
    version=${version%-dev}
    if dpkg --compare-versions "$version" ge "$boost_minimum" && [ -n "$(candidate "$name")" ]; then
      echo "$name"
      return
    fi
  done
}

# The major version of the clang that the `clang` package brings (it depends on clang-N),
# from the installed package or else from the one apt would install.
clang_major() {
  local depends
  if installed clang; then
    depends=$(dpkg-query -W -f='${Depends}' clang)
  else
    depends=$(apt-cache depends clang 2>/dev/null | awk '$1 == "Depends:" { print $2 }')
  fi
  grep -oE '(^|[ ,])clang-[0-9]+' <<<"$depends" | grep -oE '[0-9]+' | head -n 1
}

# The sanitizer and libFuzzer runtimes must match the clang that compiles: libclang-rt-N-dev
# since LLVM 14 split them out of libclang-common-N-dev (which clang depends on anyway).
clang_runtime() {
  local major
  major=$(clang_major)
  [ -n "$major" ] || return 0
  echo "libclang-rt-$major-dev"
}

# One query for the whole list (a query per name takes seconds on a busy machine).
declare -A present=()
while IFS=$'\t' read -r name status; do
  if [ "$status" = "install ok installed" ]; then present[$name]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${present[$p]:-}" ] || missing+=("$p")
done

# What the release-tied names need is decided from the installed packages where it can be,
# so that a complete machine never needs apt's lists.
need_boost_json=""
[ -n "$(boost_json_installed)" ] || need_boost_json=1
need_clang_runtime=""
if [ "$what" = test ]; then
  need_clang_runtime=1
  if installed clang; then
    runtime=$(clang_runtime)
    if [ -z "$runtime" ] || installed "$runtime"; then need_clang_runtime=""; fi
  fi
fi

# Qt draws the SVG icons through plugins: in libqt6svg6 up to Debian 12, in a package of
# their own (qt6-svg-plugins) since Debian 13. Without them every icon is blank.
need_svg_plugins=""
if ! compgen -G "/usr/lib/*/qt6/plugins/iconengines/libqsvgicon.so" >/dev/null; then need_svg_plugins=1; fi

if [ ${#missing[@]} -eq 0 ] && [ -z "$need_boost_json" ] && [ -z "$need_clang_runtime" ] && [ -z "$need_svg_plugins" ]; then
  exit 0
fi

# The Boost.JSON package of this release, for when apt's lists cannot say (none yet).
boost_json_of_release() {
  local id version
  id=$(. /etc/os-release 2>/dev/null && echo "${ID:-}")
  version=$(. /etc/os-release 2>/dev/null && echo "${VERSION_ID:-}")
  if [ "$id" = debian ] && [ "$version" = 12 ]; then echo libboost-json1.81-dev; else echo libboost-json-dev; fi
}

# Adds the release-tied names to `missing`, from apt's lists as they are. `guess` (no root,
# so no fresh lists) takes the release's names where the lists say nothing.
unnamed_runtime=""
add_release_tied_names() {
  local guess=$1 name runtime
  if [ -n "$need_boost_json" ]; then
    name=$(boost_json_available)
    if [ -z "$name" ] && [ -n "$guess" ]; then name=$(boost_json_of_release); fi
    if [ -z "$name" ]; then
      echo "install-deps: no Boost.JSON $boost_minimum or newer in the configured package archive" >&2
      echo "(looked for libboost-json-dev and libboost-json1.NN-dev)" >&2
      exit 1
    fi
    missing+=("$name")
  fi
  if [ -n "$need_clang_runtime" ]; then
    runtime=$(clang_runtime)
    if [ -n "$runtime" ] && [ -n "$(candidate "$runtime")" ]; then
      missing+=("$runtime")
    elif [ -z "$runtime" ] && [ -n "$guess" ]; then
      unnamed_runtime=1
    elif [ -z "$runtime" ]; then
      echo "install-deps: the clang package names no clang-N; the fuzz build may lack its runtime" >&2
    fi
  fi
  # Where the plugins are part of libqt6svg6 (in the list already), apt has no such package.
  if [ -n "$need_svg_plugins" ] && [ -n "$(candidate qt6-svg-plugins)" ]; then
    missing+=(qt6-svg-plugins)
  fi
}

# Root installs; anyone else through sudo. Without sudo, say what root has to run.
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    add_release_tied_names guess
    {
      echo "install-deps: packages are missing, and installing them needs root (there is no sudo here)."
      echo "As root, run:"
      echo
      echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
      echo
      if [ -n "$unnamed_runtime" ]; then
        echo "and then this script again, for the sanitizer runtime that matches the clang installed."
      else
        echo "and then this script again."
      fi
    } >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi

# Keep package post-install scripts from starting services on CI machines.
if [ ! -e /usr/sbin/policy-rc.d ] && [ "$(id -u)" -eq 0 ]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi

export DEBIAN_FRONTEND=noninteractive
# Before this, apt-cache knows nothing (a fresh machine) or an old state of the archive.
"${sudo_cmd[@]}" apt-get update -qq
add_release_tied_names ""

[ ${#missing[@]} -gt 0 ] || exit 0
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

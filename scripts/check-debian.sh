#!/usr/bin/env bash
# Tries the README's two commands as a new user of a Debian release would. Makes a fresh
# root of that release with debootstrap from this machine's configured package archive,
# clones this repository's current commit into it, and runs there:
#   scripts/run-host.sh --port 0   until the host says it is listening, then stops it
#   scripts/test.sh                every test
# printing how long each took. Run it as root before a release; it takes an hour or more
# on a small machine, so CI does not run it.
#   scripts/check-debian.sh 13          # Debian 13 (trixie)
#   scripts/check-debian.sh 12 --keep   # Debian 12 (bookworm); keep the root afterwards
#
# The root lives in its own mount and PID namespaces: its /proc, /run and network namespace
# names are its own, so the system D-Bus, Avahi and the namespace that scripts/test.sh
# starts there never meet this machine's, and whatever the run leaves running ends with it.
# It shares this machine's network (it needs the package archive and the npm registry), so
# the host listens on a port of the kernel's choosing rather than 8765.
#
# Environment:
#   TOVAN_CHECK_DIR      where the root is made (default /var/tmp); it is removed after a
#                        passing run unless --keep is given, and kept after a failing one
#   TOVAN_DEBIAN_MIRROR  the Debian archive (default: the one /etc/apt/sources.list* names)
#   TOVAN_CHECK_HOST_TIMEOUT  seconds run-host.sh may take to listening (default 7200)
#   TOVAN_CHECK_CCACHE_DIR    a ccache directory of this machine to compile through (default
#                        none: the root compiles everything itself). Only useful for the
#                        release this machine runs, whose compiler is the same; the figures
#                        are then those of a warm cache, not of a new user.
set -euo pipefail
# One block, read whole before it runs: an edit of this file during an hour-long run must
# not change what the run does next.
{
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 RELEASE [--keep] [--bootstrapped DIR]   (RELEASE: 12, 13, bookworm, trixie)" >&2
  exit 2
}

[ $# -ge 1 ] || usage
release=$1
shift
keep=""
bootstrapped=""
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1 ;;
    # A root that an earlier run made and kept before anything else happened in it (the run
    # stopped right after debootstrap): used instead of making another.
    --bootstrapped)
      [ $# -ge 2 ] || usage
      bootstrapped=$2
      shift
      ;;
    *) usage ;;
  esac
  shift
done

case $release in
  12 | bookworm) codename=bookworm number=12 ;;
  13 | trixie) codename=trixie number=13 ;;
  14 | forky) codename=forky number=14 ;;
  *) usage ;;
esac

say() { echo "check-debian $number: $*"; }
fail() {
  echo "check-debian $number: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap, chroot and namespaces need it)"
for tool in unshare chroot mount git; do
  command -v "$tool" >/dev/null || fail "$tool not found"
done

if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi
[ -e "/usr/share/debootstrap/scripts/$codename" ] || fail "this debootstrap does not know $codename"

# The configured archive: the first source whose suites are a Debian release (not its
# security or updates suites), from one-line .list files and deb822 .sources files alike.
configured_uri() {
  local kind=$1 # release | security
  local pattern='^(buster|bullseye|bookworm|trixie|forky|duke|sid|oldstable|stable|testing|unstable)$'
  [ "$kind" = security ] && pattern='^(buster|bullseye|bookworm|trixie|forky|duke|oldstable|stable|testing)-security$'
  {
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$file" ] || continue
      # deb [options] URI SUITE COMPONENTS...
      sed -E 's/#.*//; s/\[[^]]*\]//' "$file" | awk '$1 == "deb" { print $2, $3 }'
    done
    for file in /etc/apt/sources.list.d/*.sources; do
      [ -f "$file" ] || continue
      awk '
        function flush() {
          if (enabled && uris != "") { n = split(uris, u, " "); m = split(suites, s, " ")
            for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j] }
          uris = ""; suites = ""; enabled = 1
        }
        BEGIN { enabled = 1 }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        tolower($1) == "uris:" { $1 = ""; uris = $0 }
        tolower($1) == "suites:" { $1 = ""; suites = $0 }
        tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
        END { flush() }' "$file"
    done
  } | {
    # Reads to the end (no early exit), so nothing upstream dies of a closed pipe.
    found=""
    while read -r uri suite; do
      if [ -z "$found" ] && [[ $suite =~ $pattern ]]; then found=${uri%/}; fi
    done
    echo "$found"
  }
}

mirror=${TOVAN_DEBIAN_MIRROR:-$(configured_uri release)}
mirror=${mirror:-http://deb.debian.org/debian}
security=$(configured_uri security)
security=${security:-${mirror%/debian}/debian-security}

commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  say "note: uncommitted changes in this working tree are not part of the check (it clones $commit)"
fi

if [ -n "$bootstrapped" ]; then
  root=$(realpath "$bootstrapped")
  grep -q "^${number}\." "$root/etc/debian_version" 2>/dev/null || [ "$(cat "$root/etc/debian_version" 2>/dev/null)" = "$codename/sid" ] ||
    fail "$root is not a root of Debian $number"
  [ ! -e "$root/root/tovan-server" ] || fail "$root is not fresh: it has /root/tovan-server"
  log=$root.log
else
  base=${TOVAN_CHECK_DIR:-/var/tmp}
  mkdir -p "$base"
  root=$(mktemp -d "$base/tovan-check-$codename-XXXXXX")
  chmod 755 "$root"
  log=$root.log
  : >"$log"
fi

# What is still mounted under the root in this mount namespace (nothing, normally: the
# run's mounts live in a namespace of its own).
mounts_under_root() { findmnt -rn -o TARGET | grep -F "$root/" || true; }
# Removed only after a run that got to its end and passed: a stopped or failed run keeps it.
passed=""
finish() {
  if [ -n "$passed" ] && [ -z "$keep" ]; then
    if [ -z "$(mounts_under_root)" ]; then
      rm -rf --one-file-system "$root"
    else
      say "not removing $root: something is still mounted there"
    fi
  else
    say "the root is kept: $root"
  fi
  say "full log: $log"
}
trap finish EXIT

elapsed() {
  local s=$1
  printf '%dm %02ds' $((s / 60)) $((s % 60))
}

bootstrap_seconds=""
if [ -n "$bootstrapped" ]; then
  say "using the root made earlier in $root"
else
  say "making a fresh root of Debian $number ($codename) in $root from $mirror"
  started=$SECONDS
  # A proxy set for this machine's apt or environment is used by debootstrap too.
  apt_proxy=$(apt-config dump 2>/dev/null | sed -nE 's/^Acquire::http::Proxy "(.+)";$/\1/p' | head -n 1)
  if [ -n "$apt_proxy" ] && [ -z "${http_proxy:-}" ]; then export http_proxy=$apt_proxy; fi
  if ! debootstrap --variant=minbase "$codename" "$root" "$mirror" >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    fail "debootstrap failed"
  fi
  bootstrap_seconds=$((SECONDS - started))
  say "root made in $(elapsed $bootstrap_seconds)"
fi

# The archive as a fresh install has it: the release, its updates and security suites.
rm -f "$root/etc/apt/sources.list"
cat >"$root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
# How this machine reaches that archive (a proxy; a frozen archive whose Release files have
# expired) holds for the root as well.
apt-config dump 2>/dev/null | grep -E '^Acquire::(https?::Proxy|Check-Valid-Until|Check-Date) ' \
  >"$root/etc/apt/apt.conf.d/90tovan-check-archive" || true
# Name resolution as on this machine.
cat /etc/resolv.conf >"$root/etc/resolv.conf"
if ! grep -qw localhost "$root/etc/hosts" 2>/dev/null; then
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >>"$root/etc/hosts"
fi
# The npm registry's proxy and address, if this machine sets them (nothing else from its
# npm configuration: it may hold credentials).
if command -v npm >/dev/null; then
  for key in proxy https-proxy registry; do
    value=$(npm config get "$key" 2>/dev/null || true)
    if [ -n "$value" ] && [ "$value" != null ] && [ "$value" != undefined ]; then
      echo "$key=$value" >>"$root/root/.npmrc"
    fi
  done
fi

# The certificate authorities this machine adds to the system's (a TLS-inspecting proxy's,
# say): without them the root reaches no HTTPS service this machine reaches. The system
# bundle takes them in when ca-certificates is installed or updated in the root.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
fi

# The project, cloned at this working tree's commit.
git clone --quiet --no-local "$PWD" "$root/root/tovan-server"
git -C "$root/root/tovan-server" checkout --quiet --detach "$commit"
say "cloned $commit into /root/tovan-server"

# The commands, run inside the root. The host's readiness is its log line.
cat >"$root/root/check-debian-inside.sh" <<'EOF'
#!/bin/bash
set -uo pipefail
cd /root/tovan-server
results=/root/check-debian-results
# The certificate authorities copied in from the machine (when ca-certificates is there
# already; otherwise its installation takes them).
if command -v update-ca-certificates >/dev/null; then update-ca-certificates >/dev/null 2>&1; fi
: >"$results"
host_timeout=$1

echo "== scripts/run-host.sh --port 0"
started=$SECONDS
scripts/run-host.sh --port 0 > >(tee /root/run-host.log) 2>&1 &
host=$!
until grep -q 'TovanServer listening on port' /root/run-host.log 2>/dev/null; do
  if ! kill -0 "$host" 2>/dev/null; then
    wait "$host"
    echo "run_host=failed:$?" >>"$results"
    exit 1
  fi
  if [ $((SECONDS - started)) -ge "$host_timeout" ]; then
    kill -TERM "$host"
    echo "run_host=timeout" >>"$results"
    exit 1
  fi
  sleep 1
done
echo "run_host_seconds=$((SECONDS - started))" >>"$results"
kill -TERM "$host"
if wait "$host"; then
  echo "run_host=listening" >>"$results"
else
  echo "run_host=listening-then-failed-on-stop" >>"$results"
fi

echo "== scripts/test.sh"
started=$SECONDS
scripts/test.sh
status=$?
echo "test_seconds=$((SECONDS - started))" >>"$results"
echo "test_status=$status" >>"$results"
exit "$status"
EOF
chmod +x "$root/root/check-debian-inside.sh"

# Only what the commands need from this environment: a proxy, if any.
inside_env=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8 TERM=dumb
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  TOVAN_TEST_NETNS="tovan-check-$number")
ccache_dir=${TOVAN_CHECK_CCACHE_DIR:-}
if [ -n "$ccache_dir" ]; then
  [ -d "$ccache_dir" ] || fail "TOVAN_CHECK_CCACHE_DIR: no directory $ccache_dir"
  mkdir -p "$root/var/cache/tovan-check-ccache"
  # Paths below the clone are hashed relative to it, as this machine's builds do below /work.
  inside_env+=(CCACHE_DIR=/var/cache/tovan-check-ccache CCACHE_BASEDIR=/root/tovan-server CCACHE_NOHASHDIR=true)
  say "compiling through this machine's ccache in $ccache_dir (figures are those of a warm cache)"
fi
for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  if [ -n "${!name:-}" ]; then inside_env+=("$name=${!name}"); fi
done

say "running the two commands in the root (output also in $log)"
started=$SECONDS
set +e
# The inner shell is the root's PID 1: when it ends, or this script is stopped (which
# takes it along), every process left in the root ends too.
unshare --mount --pid --fork --kill-child --propagation private bash -euc '
  root=$1
  ccache_dir=$2
  shift 2
  # The root is a mount point of its own, as "/" is on a machine: `ip netns` (the test
  # services) changes the propagation of "/" and fails on a plain directory.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  mkdir -m 1777 "$root/run/lock"
  if [ -n "$ccache_dir" ]; then mount --bind "$ccache_dir" "$root/var/cache/tovan-check-ccache"; fi
  exec chroot "$root" /usr/bin/env -i "$@"
' bash "$root" "$ccache_dir" "${inside_env[@]}" /root/check-debian-inside.sh "${TOVAN_CHECK_HOST_TIMEOUT:-7200}" 2>&1 | tee -a "$log"
status=${PIPESTATUS[0]}
set -e
total_seconds=$((SECONDS - started))

result() { sed -n "s/^$1=//p" "$root/root/check-debian-results" 2>/dev/null | tail -n 1; }
echo
say "summary for commit $commit"
if [ -n "$bootstrap_seconds" ]; then
  say "  fresh root (debootstrap):             $(elapsed "$bootstrap_seconds")"
else
  say "  fresh root (debootstrap):             made earlier"
fi
host_result=$(result run_host)
host_seconds=$(result run_host_seconds)
if [ -n "$host_seconds" ]; then
  say "  scripts/run-host.sh to listening:     $(elapsed "$host_seconds") (${host_result:-?})"
else
  say "  scripts/run-host.sh:                  ${host_result:-did not finish}"
fi
test_status=$(result test_status)
test_seconds=$(result test_seconds)
if [ -n "$test_status" ]; then
  verdict=passed
  [ "$test_status" -eq 0 ] || verdict="FAILED (exit $test_status)"
  say "  scripts/test.sh:                      $(elapsed "$test_seconds") $verdict"
else
  say "  scripts/test.sh:                      not run"
fi
say "  both commands:                        $(elapsed "$total_seconds")"
[ "$status" -eq 0 ] && [ "$host_result" = listening ] || exit 1
passed=1
exit 0
}

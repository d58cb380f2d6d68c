#!/usr/bin/env bash
# Provision a CPython 3.14 interpreter for building and testing velk.
#
# Prints the path of the interpreter to use on stdout (last line).
# Order of preference: python3.14t on PATH, python3.14 on PATH, then a private
# prefix under ${VELK_CACHE:-~/.cache/velk} holding Debian's CPython 3.14,
# unpacked from the unstable suite with a private apt configuration (the
# machine's own apt state is never touched). Idempotent: a prefix that is
# already complete is reused at once.
set -euo pipefail

log() { echo "provision: $*" >&2; }

for cand in python3.14t python3.14; do
  if p=$(command -v "$cand" 2>/dev/null) && [ -n "$p" ]; then
    case "$p" in "${VELK_CACHE:-$HOME/.cache/velk}"/*) continue ;; esac
    echo "$p"
    exit 0
  fi
done

CACHE="${VELK_CACHE:-$HOME/.cache/velk}"
PREFIX="$CACHE/py314"
PY="$PREFIX/usr/bin/python3.14"
STAMP="$PREFIX/.complete"

if [ -f "$STAMP" ] && [ -x "$PY" ] && "$PY" -c 'import sys; assert sys.version_info[:2] == (3, 14)' 2>/dev/null; then
  echo "$PY"
  exit 0
fi

log "no python3.14 on PATH; provisioning Debian's CPython 3.14 into $PREFIX"
command -v patchelf >/dev/null 2>&1 || { log "installing patchelf"; apt-get install -y -q patchelf >&2 || { apt-get update -q >&2; apt-get install -y -q patchelf >&2; }; }

# The archive address comes from the machine's own apt sources.
archive=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  u=$(awk '/^URIs:/ {print $2}' "$f" | grep -E '/debian/?$' | head -n1 || true)
  if [ -n "$u" ]; then archive="$u"; break; fi
done
if [ -z "$archive" ]; then
  archive=$(grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
    | awk '{for(i=2;i<=NF;i++) if ($i ~ /^(https?|file):/) {print $i; exit}}' | grep -E '/debian/?$' | head -n1 || true)
fi
[ -n "$archive" ] || { log "cannot find a Debian archive in the machine's apt sources"; exit 1; }
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || { log "missing $keyring"; exit 1; }

APTDIR="$CACHE/apt"
mkdir -p "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial" "$APTDIR/debs" "$APTDIR/etc/preferences.d" "$APTDIR/etc/apt.conf.d" "$APTDIR/etc/sources.list.d"
echo "deb [signed-by=$keyring] $archive sid main" > "$APTDIR/etc/sources.list"
: > "$APTDIR/status"
APTOPTS=(-o "Dir::Etc=$APTDIR/etc" -o "Dir::Etc::sourcelist=$APTDIR/etc/sources.list"
  -o "Dir::Etc::sourceparts=$APTDIR/etc/sources.list.d" -o "Dir::Etc::preferencesparts=$APTDIR/etc/preferences.d"
  -o "Dir::Etc::parts=$APTDIR/etc/apt.conf.d"
  -o "Dir::State::lists=$APTDIR/lists" -o "Dir::State::status=$APTDIR/status"
  -o "Dir::Cache=$APTDIR/cache" -o "Dir::Cache::archives=$APTDIR/cache/archives"
  -o "APT::Architecture=amd64" -o "APT::Architectures::=amd64" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")

log "updating private package lists (sid)"
apt-get "${APTOPTS[@]}" update -q >&2

pkgs=(python3.14 python3.14-minimal python3.14-dev python3.14-venv libpython3.14 libpython3.14-minimal
  libpython3.14-stdlib libpython3.14-dev python3-pip-whl
  libc6 libgcc-s1 libstdc++6 libssl3t64 libexpat1 zlib1g libffi8 libzstd1 liblzma5 libbz2-1.0
  libsqlite3-0 libreadline8t64 libncursesw6 libtinfo6 libuuid1 libmpdec4 libcrypt1 libgdbm6t64 libdb5.3t64 libnsl2 libtirpc3t64)

# Pull in run-time library dependencies that drift between suite snapshots:
# any lib* Depends of the listed packages not yet in the list.
want=$(printf '%s\n' "${pkgs[@]}" | sort -u)
for _ in 1 2 3; do
  extra=$(apt-cache "${APTOPTS[@]}" depends --no-recommends --no-suggests --no-enhances --no-breaks --no-conflicts --no-replaces $want 2>/dev/null \
    | awk '/^ *(Pre)?Depends:/ {print $2}' | tr -d '<>' | grep -E '^lib' | grep -vE -- '-dev$|^libc-dev|^libc6-dev|^libgssapi|^libkrb|^libk5|^libcom-err|^libkeyutils|^libselinux|^libpcre|^libcap|^libsystemd|^libaudit|^libmd0|^libbsd' | sort -u || true)
  new=$(comm -13 <(echo "$want") <(echo "$extra") || true)
  [ -z "$new" ] && break
  want=$(printf '%s\n%s\n' "$want" "$new" | sort -u)
done

log "downloading: $(echo $want | tr '\n' ' ')"
rm -f "$APTDIR/debs"/*.deb
(cd "$APTDIR/debs" && for p in $want; do
   if apt-cache "${APTOPTS[@]}" show "$p" >/dev/null 2>&1; then
     apt-get "${APTOPTS[@]}" download -q "$p" >&2
   else
     log "note: $p not in the suite, skipped"
   fi
 done)

rm -rf "$PREFIX"
mkdir -p "$PREFIX"
for d in "$APTDIR/debs"/*.deb; do dpkg -x "$d" "$PREFIX"; done

LIBDIR="$PREFIX/usr/lib/x86_64-linux-gnu"
LD="$PREFIX/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"
[ -e "$LD" ] || LD="$PREFIX/lib64/ld-linux-x86-64.so.2"
[ -e "$LD" ] || LD=$(find "$PREFIX" -name 'ld-linux-x86-64.so.2' | head -n1)
LD=$(readlink -f "$LD")
patchelf --set-interpreter "$LD" --force-rpath --set-rpath "$LIBDIR" "$PY"

# pyconfig.h in the generic include dir is a multiarch wrapper; use the real one.
real_cfg="$PREFIX/usr/include/x86_64-linux-gnu/python3.14/pyconfig.h"
if [ -f "$real_cfg" ]; then cp "$real_cfg" "$PREFIX/usr/include/python3.14/pyconfig.h"; fi

"$PY" -c 'import sys, ssl, sqlite3, ctypes, zlib; print(sys.version)' >&2
touch "$STAMP"
echo "$PY"

#!/usr/bin/env bash
# check_packages.sh BUILD_DIR SOURCE_DIR DEB_ARCH [-- EMULATOR ...]
# Makes the Debian packages of the build tree into a scratch folder,
# unpacks them into a scratch root (dpkg-deb -x) and checks what lands
# where: the board package's library, headers, pkg-config file, programs,
# daemon unit and fixed folders, the rig package's tools and plugins, the
# control fields; the unpacked programs run from there (under EMULATOR for
# a foreign architecture). The daemon's unit is checked with
# systemd-analyze verify where that is available.
set -uo pipefail
build=$1 src=$2 arch=$3; shift 3
[ "${1:-}" = "--" ] && shift
emulator=("$@")
work=$(mktemp -d /tmp/kora-packages-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail=0
note() { echo "$1: $2"; [ "$1" = ok ] || fail=1; }

if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  tail -n 30 "$work/cpack.log"; echo "FAILED: cpack"; exit 1
fi
board=$work/out/kora-board_*_"$arch".deb rig=$work/out/kora-rig_*_"$arch".deb
# shellcheck disable=SC2086 # the globs are meant
board=$(ls $board 2>/dev/null) rig=$(ls $rig 2>/dev/null)
[ -n "$board" ] && [ -n "$rig" ] || { ls "$work/out"; echo "FAILED: kora-board and kora-rig for $arch not made"; exit 1; }
for deb in "$board" "$rig"; do
  echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
  dpkg-deb -x "$deb" "$work/root" || note FAILED "dpkg-deb -x $(basename "$deb")"
done

field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$board" Package)" = kora-board ] && [ "$(field "$board" Architecture)" = "$arch" ] &&
  field "$board" Depends | grep -q libasound2 && note ok "kora-board control fields" ||
  note FAILED "kora-board control fields: $(field "$board" Package) $(field "$board" Architecture)"
field "$rig" Depends | grep -q 'kora-board (= ' && note ok "kora-rig depends on kora-board" ||
  note FAILED "kora-rig depends: $(field "$rig" Depends)"
# Each package says what it is in its own synopsis.
[ "$(field "$board" Description | head -n 1)" != "$(field "$rig" Description | head -n 1)" ] &&
  note ok "each package its own description" || note FAILED "both packages carry one description"

# A real installation into a scratch root of its own dpkg database: the
# control data is sound, the two packages' files do not clash, and removing
# them leaves nothing of theirs. Their dependencies are outside the scratch
# root, and a foreign architecture is not the scratch root's own.
if [ "$(id -u)" -eq 0 ]; then
  d=$work/dpkg-root
  mkdir -p "$d/var/lib/dpkg/updates" "$d/var/lib/dpkg/info"
  : >"$d/var/lib/dpkg/status"; : >"$d/var/lib/dpkg/available"
  force=(--force-depends --no-triggers --log="$work/dpkg.log")
  [ "$arch" = "$(dpkg --print-architecture)" ] || force+=(--force-architecture)
  if dpkg --root="$d" "${force[@]}" -i "$board" "$rig" >"$work/dpkg.out" 2>&1; then
    st=$(dpkg-query --root="$d" -W -f='${db:Status-Abbrev}${Package} ' kora-board kora-rig 2>&1)
    [ "$st" = "ii kora-board ii kora-rig " ] && note ok "dpkg --root -i of both" ||
      note FAILED "dpkg --root states: $st"
    [ -f "$d/usr/bin/KORAMAIN" ] && [ -f "$d/usr/lib/systemd/system/KORAMAIN.service" ] &&
      [ -d "$d/Sounds/Speech" ] && note ok "installed files in place" || note FAILED "installed files"
    dpkg --root="$d" "${force[@]}" -r kora-rig kora-board >>"$work/dpkg.out" 2>&1 ||
      note FAILED "dpkg --root -r: $(tail -n 5 "$work/dpkg.out")"
    left=$(cd "$d" && find . -mindepth 1 ! -path './var/lib/dpkg*' ! -type d | head -n 5)
    [ -z "$left" ] && [ ! -e "$d/Sounds" ] && note ok "dpkg --root -r leaves nothing" ||
      note FAILED "left after removal: $left"
  else
    note FAILED "dpkg --root -i: $(grep -v 'depends on\|is not installed\|dependency problems' "$work/dpkg.out" | tail -n 8)"
  fi
else
  echo "note: not root; dpkg --root installation not tried"
fi

r=$work/root
for f in usr/bin/voicetest usr/lib/libkora-hwengine.so usr/lib/pkgconfig/kora-hwengine.pc \
         usr/include/kora/Firmware/HardwareEngine/EFBVar.h usr/include/kora/RegisterAccess.h \
         usr/bin/kora-can-hub usr/bin/kora-fpga usr/bin/korasim-card usr/bin/kora-demo-wav \
         usr/bin/kora-sim-engine usr/lib/kora-rig/libasound_module_pcm_korasim.so \
         usr/lib/kora-rig/libasound_module_ctl_korasim.so usr/share/kora-rig/korasim.conf.in \
         usr/share/kora-rig/fpga/KoraIoTorso.xml; do
  [ -f "$r/$f" ] && note ok "/$f" || note FAILED "/$f missing"
done
for d in Sounds/Throat Sounds/Speech Sounds/UA Sounds/Teeth FPGA var/www/html/lyra/vocalizations; do
  [ -d "$r/$d" ] && note ok "folder /$d" || note FAILED "folder /$d missing"
done
# Every program the tree builds is in the board package.
for p in $(find "$build/programs" -maxdepth 1 -type f -perm -u+x -printf '%f\n' | sort); do
  [ -f "$r/usr/bin/$p" ] && note ok "/usr/bin/$p" || note FAILED "/usr/bin/$p missing"
done
# No build or source path leaks into the installed tree (sanitizer
# metadata of a sanitized tree names its sources; such a tree is never shipped).
if [ -z "${KORA_TREE_SANITIZED:-}" ] && grep -rlF -e "$build" -e "$src" "$r" >"$work/leaks" 2>/dev/null; then
  note FAILED "build or source paths in: $(tr '\n' ' ' <"$work/leaks")"
fi

# The unpacked tree works where it lies.
out=$("${emulator[@]}" "$r/usr/bin/voicetest" -v 2>&1)
[ "$out" = "1.7.4" ] && note ok "unpacked voicetest -v" || note FAILED "unpacked voicetest -v said: $out"
PKG_CONFIG_PATH=$r/usr/lib/pkgconfig pkg-config --cflags kora-hwengine 2>/dev/null | grep -qF -- "-I$r/usr/lib/pkgconfig/../../include/kora" &&
  note ok "pkg-config file points into the unpacked tree" || note FAILED "pkg-config file of the unpacked tree"
if "$r/usr/bin/korasim-card" "$work/card" "$r/usr/lib/kora-rig" >/dev/null 2>"$work/card.err"; then
  note ok "unpacked korasim-card finds its template and plugins"
else
  note FAILED "unpacked korasim-card: $(cat "$work/card.err")"
fi

# The daemon and its unit come together; the unit restarts it on failure.
unit=$r/usr/lib/systemd/system/KORAMAIN.service
if [ -f "$r/usr/bin/KORAMAIN" ]; then
  [ -f "$unit" ] && note ok "KORAMAIN with its unit" || note FAILED "KORAMAIN without its unit"
else
  [ ! -f "$unit" ] || note FAILED "a KORAMAIN unit without KORAMAIN"
  echo "note: this tree builds no KORAMAIN; checking the unit made from its template"
  mkdir -p "$work/unit"
  sed 's|@KORA_UNIT_BINDIR@|/usr/bin|' "$src/packaging/KORAMAIN.service.in" >"$work/unit/KORAMAIN.service"
  unit=$work/unit/KORAMAIN.service
  mkdir -p "$r/usr/bin" && cp /bin/true "$r/usr/bin/KORAMAIN"
fi
if [ -f "$unit" ]; then
  grep -qx 'ExecStart=/usr/bin/KORAMAIN' "$unit" && grep -qx 'Restart=on-failure' "$unit" &&
    note ok "unit starts /usr/bin/KORAMAIN and restarts it on failure" || note FAILED "unit lines"
  # The daemon's configuration comes through the environment.
  grep -qx 'EnvironmentFile=-/etc/default/KORAMAIN' "$unit" &&
    note ok "unit takes HC_CONFIG_FILE from /etc/default/KORAMAIN" || note FAILED "unit environment file"
  if command -v systemd-analyze >/dev/null 2>&1; then
    # Verified with ExecStart pointing into the scratch root.
    mkdir -p "$work/verify"
    sed "s|^ExecStart=/usr/bin/|ExecStart=$r/usr/bin/|" "$unit" >"$work/verify/KORAMAIN.service"
    if v=$(systemd-analyze verify "$work/verify/KORAMAIN.service" 2>&1) && [ -z "$v" ]; then
      note ok "systemd-analyze verify"
    else
      note FAILED "systemd-analyze verify: $v"
    fi
  else
    echo "note: no systemd-analyze here; unit not verified"
  fi
fi
[ $fail -eq 0 ] && echo "packages: ok"
exit $fail

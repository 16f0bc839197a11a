#!/usr/bin/env bash
# check_setup.sh SOURCE_DIR
# scripts/setup without root and without sudo: it names the missing packages
# and the commands that install them, installs nothing and fails; with
# nothing missing it says nothing and succeeds. It runs as an unprivileged
# user (nobody, when this script is root) on a PATH of its own: stand-ins
# for dpkg and dpkg-query say which packages are missing and whether armhf
# is enabled; apt-get and dpkg --add-architecture stand-ins record any call.
# Ends with 77 (skipped) when no unprivileged user can be had.
set -uo pipefail
src=$1
work=$(mktemp -d /tmp/kora-setup-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
bin=$work/bin
mkdir "$bin"
for t in bash grep sed id cat; do
  p=$(command -v "$t") || { echo "no $t here"; exit 1; }
  ln -s "$p" "$bin/$t"
done
# $work/missing: one missing package a line; $work/foreign: the foreign
# architectures; $work/calls: what was run that changes the system.
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/bash
for last; do :; done
if grep -qxF -- "$last" "${0%/bin/*}/missing"; then
  echo "dpkg-query: no packages found matching $last" >&2; exit 1
fi
printf 'install ok installed'
EOF
cat >"$bin/dpkg" <<'EOF'
#!/bin/bash
case "$1" in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) cat "${0%/bin/*}/foreign" ;;
  *) echo "dpkg $*" >>"${0%/bin/*}/calls" ;;
esac
EOF
cat >"$bin/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get $*" >>"${0%/bin/*}/calls"
EOF
chmod 755 "$bin"/dpkg-query "$bin"/dpkg "$bin"/apt-get
touch "$work/calls" && chmod 666 "$work/calls"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  if command -v setpriv >/dev/null 2>&1 && id nobody >/dev/null 2>&1; then
    as_user=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups)
  else
    echo "no setpriv or no user nobody: cannot run set-up unprivileged"; exit 77
  fi
fi

fail=0
note() { echo "$1: $2"; [ "$1" = ok ] || fail=1; }
# run MISSING FOREIGN ARGS...: sets status and out (stdout and stderr).
run() {
  printf '%s\n' $1 >"$work/missing"
  printf '%s\n' $2 >"$work/foreign"
  shift 2
  : >"$work/calls"
  out=$("${as_user[@]}" env -i PATH="$bin" HOME=/ bash "$src/scripts/setup" "$@" 2>&1)
  status=$?
}
has() { grep -qxF -- "$1" <<<"$out"; }

run "qemu-user libgtest-dev:armhf" "" arm
[ $status -eq 1 ] && note ok "arm, armhf off, two missing: fails" || note FAILED "arm: status $status"
has "setup: missing Debian packages: qemu-user libgtest-dev:armhf" &&
  has "    dpkg --add-architecture armhf" &&
  has "    apt-get update && apt-get install -y --no-install-recommends qemu-user libgtest-dev:armhf" &&
  note ok "names the packages, the architecture and the commands" || note FAILED "arm message: $out"
[ ! -s "$work/calls" ] && note ok "arm: nothing run" || note FAILED "arm ran: $(cat "$work/calls")"

run "cmake" "armhf" arm
[ $status -eq 1 ] && has "    apt-get update && apt-get install -y --no-install-recommends cmake" &&
  ! grep -q add-architecture <<<"$out" &&
  note ok "armhf on, a host package missing: named, no architecture line" || note FAILED "cmake: $status $out"

run "qemu-user libgtest-dev:armhf" "" 
[ $status -eq 0 ] && [ -z "$out" ] && [ ! -s "$work/calls" ] &&
  note ok "without arm, the armhf packages are not asked for" || note FAILED "host only: $status $out"

run "" "armhf" arm
[ $status -eq 0 ] && [ -z "$out" ] && note ok "nothing missing: silent success" || note FAILED "complete: $status $out"

run "" "" bogus
[ $status -eq 2 ] && note ok "unknown argument refused" || note FAILED "bogus: status $status"

[ $fail -eq 0 ] && echo "setup: ok"
exit $fail

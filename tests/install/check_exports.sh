#!/usr/bin/env bash
# check_exports.sh NM LIBRARY HEADER_LIST: the hardware engine library's
# dynamic symbol table holds its C interface and nothing else. Every
# defined symbol must be an unmangled name that a public header (one path
# a line in HEADER_LIST) declares, and one entry point of each layer must
# be there.
set -uo pipefail
nm=$1 lib=$2 list=$3
fail=0
mapfile -t headers <"$list"
defined=$(LC_ALL=C "$nm" -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sort -u)
if [ -z "$defined" ]; then
  echo "FAILED: $lib exports no symbol"; exit 1
fi
count=$(wc -l <<<"$defined")
echo "$lib exports $count symbols"

mangled=$(grep -E '^_Z' <<<"$defined")
if [ -n "$mangled" ]; then
  echo "FAILED: C++ symbols exported:"; head -n 20 <<<"$mangled"; fail=1
fi

words=$(cat "${headers[@]}" | grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u)
internal=$(comm -23 <(echo "$defined") <(echo "$words"))
if [ -n "$internal" ]; then
  echo "FAILED: symbols exported that no public header names:"; head -n 20 <<<"$internal"; fail=1
fi

# One entry point of each layer, and the rig's own register file calls,
# which must stay inside.
for want in VOICE_RunTest VOICEFILES_LoadSound EFBVAR_Init EFBVAR_SetRxValue GLOBAL_EFBVAR_RxArray \
            FPGA_Init FPGA_GetRegister BOARDPATH_Make VERSION_GetVersion EFBTIME_GetTimeMS \
            initZENTArray LOGprintf addTimer initCommunicationDataTunnel createRegisterDefinition; do
  grep -qx "$want" <<<"$defined" || { echo "FAILED: $want is not exported"; fail=1; }
done
for hidden in openFpgaRegisterFile; do
  if grep -q "$hidden" <<<"$defined"; then echo "FAILED: $hidden is exported"; fail=1; fi
done
[ $fail -eq 0 ] && echo "exports: only the C interface of the public headers"
exit $fail

#!/usr/bin/env bash
# The Windows program as a user gets it: unpacked from the zip and started under Wine, it must publish its
# port in the registry as a REG_DWORD and answer a ping sealed by the zip's relayline.exe, sent over bash's
# /dev/tcp and opened by an independent client (the Linux build of relayline). Then the installer: a silent per-user install, and an uninstall that
# removes what it installed but keeps saved results and the published port.
#   tests/windows/packaged_program.sh ZIP SETUP_EXE LINUX_RELAYLINE
# Needs WINE64, WINESERVER and WINEPREFIX (scripts/windows.sh sets them) and an X display.
# As root it runs in a network namespace of its own, so ports held by other programs do not matter.
set -euo pipefail

zip=$1 setup=$2 relayline=$3
if ((EUID == 0)) && [[ -z ${VANTREL_IN_NETNS:-} ]] && command -v unshare >/dev/null; then
    exec env VANTREL_IN_NETNS=1 unshare --net -- "$0" "$@"
fi
[[ -n ${VANTREL_IN_NETNS:-} ]] && ip link set lo up

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
pass() { echo "ok: $*"; }

wine_reg() { "$WINE64" reg "$@" 2>/dev/null | tr -d '\r'; }
port_key='HKCU\Software\Brennick\Tallyway\Params'

scratch=$(mktemp -d)
program_pid=
cleanup() {
    [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null || true
    "$WINESERVER" -k 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

# --- the portable zip ----------------------------------------------------------------------------
unzip -q "$zip" -d "$scratch"
folder=$(find "$scratch" -maxdepth 1 -mindepth 1 -type d | head -1)
for f in VantrelDelivery.exe relayline.exe vantrel-partner.exe sampleData.json README.txt \
    licenses/Qt-LGPL-3.0.txt licenses/OpenSSL-Apache-2.0.txt; do
    [[ -f $folder/$f ]] || fail "the zip lacks $f"
done
pass "the zip holds the program, its sample file, relayline, the reference partner, a README and the licences"

wine_reg delete "$port_key" /v OrderRelaytionPort /f >/dev/null || true
(cd "$folder" && WINEQT_QPA_PLATFORM= exec "$WINE64" ./VantrelDelivery.exe >"$scratch/program.log" 2>&1) &
program_pid=$!

port_line=
for _ in $(seq 1 120); do
    port_line=$(wine_reg query "$port_key" /v OrderRelaytionPort | grep OrderRelaytionPort || true)
    [[ -n $port_line ]] && break
    kill -0 "$program_pid" 2>/dev/null || fail "the program ended: $(cat "$scratch/program.log")"
    sleep 0.5
done
[[ -n $port_line ]] || fail "no port published within 60 s"
read -r _ type value <<<"$port_line"
[[ $type == REG_DWORD ]] || fail "the port is published as $type, not REG_DWORD"
port=$((value))
pass "port $port published as REG_DWORD ($value)"

# The zip's relayline.exe, a launcher of vantrel-partner.exe, seals the ping through pipes; the Linux
# build's opens the reply.
ping=$(printf '{"requestCode":"RC_PING"}' | "$WINE64" "$folder/relayline.exe" seal --host 2>"$scratch/relayline.log") ||
    fail "the zip's relayline.exe did not seal: $(cat "$scratch/relayline.log")"
[[ $ping != *$'\n'* && -n $ping ]] || fail "the zip's relayline.exe printed no single line: $ping"

# The program publishes the port before it has necessarily begun accepting: retry the connection.
reply=
for _ in $(seq 1 60); do
    # Braces keep the silencing to this one attempt; exec would otherwise silence the whole script.
    if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
        printf '%s\r\n' "$ping" >&3
        IFS= read -r -t 20 reply <&3 || true
        exec 3>&-
        break
    fi
    sleep 0.5
done
[[ -n $reply ]] || fail "no reply to a ping on port $port"
opened=$(printf '%s\n' "${reply%$'\r'}" | "$relayline" open --empty) || fail "the reply did not open: $reply"
[[ $opened == *'"CT_PING_REPLY"'* ]] || fail "the reply is not a ping reply: $opened"
pass "a ping sealed by the zip's relayline.exe was answered: $opened"
kill "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=

# An unattended run of every page of the packaged program against the packaged partner, on a pipe as a
# CI runs it: the windowed program's output must reach the pipe, and its exit code the shell. TZ names a
# zone the C runtime cannot read while Windows (Wine) follows it: the handshake's clock check must still
# pass. Wine's code page here is 1252, which has no Hangul: the result is UTF-8 with its mark.
set +e
(cd "$folder" && TZ=Asia/Seoul timeout 600 "$WINE64" ./VantrelDelivery.exe --headless --key-file relay.key --port 0 \
    --events - --junit junit.xml --result TestResult.dat 2>"$scratch/headless.log" |
    TZ=Asia/Seoul timeout 600 "$WINE64" ./vantrel-partner.exe --key-file relay.key --events - >"$scratch/partner.log" 2>&1
    echo "${PIPESTATUS[@]}" >"$scratch/statuses")
set -e
read -r -a statuses <"$scratch/statuses"
[[ ${statuses[0]} == 0 && ${statuses[1]} == 0 ]] ||
    fail "the unattended run ended with ${statuses[*]}: $(cat "$scratch/headless.log" "$scratch/partner.log")"
grep -q 'failures="0"' "$folder/junit.xml" || fail "the JUnit file does not report a pass"
grep -q '통과' "$scratch/headless.log" || fail "no progress on standard error: $(cat "$scratch/headless.log")"
pass "an unattended run of every page against the packaged partner passed with TZ=Asia/Seoul, on a pipe"
mark=$(head -c 3 "$folder/TestResult.dat" | od -An -tx1 | tr -d ' ')
[[ $mark == efbbbf ]] && tail -c +4 "$folder/TestResult.dat" | iconv -f UTF-8 -t UTF-8 | grep -q '"성공"' ||
    fail "the result under code page 1252 is not UTF-8 with its mark: $(od -c "$folder/TestResult.dat" | head -3)"
pass "the result under code page 1252 is UTF-8 with its mark"

# --- the installer ---------------------------------------------------------------------------------
"$WINE64" "$setup" /S
"$WINESERVER" -w
local_app=$("$WINE64" cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
installed=$("$WINE64" winepath -u "$local_app\\Programs\\VantrelDelivery" 2>/dev/null)
start_menu=$("$WINE64" winepath -u "$("$WINE64" cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')\\Microsoft\\Windows\\Start Menu\\Programs" 2>/dev/null)
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VantrelDelivery'
for f in VantrelDelivery.exe relayline.exe sampleData.json Uninstall.exe licenses/Qt-LGPL-3.0.txt; do
    [[ -f $installed/$f ]] || fail "the installer did not install $f into $installed"
done
[[ -f $start_menu/VantrelDelivery.lnk ]] || fail "no Start-menu entry in $start_menu"
wine_reg query "$uninstall_key" /v UninstallString | grep -q Uninstall.exe || fail "no uninstall entry"
pass "a silent per-user install into $installed with a Start-menu entry and an uninstall entry"

wine_reg add "$port_key" /v OrderRelaytionPort /t REG_DWORD /d 8020 /f >/dev/null
echo '{"Service 초기화":"성공"}' >"$installed/TestResult.dat"
"$WINE64" "$installed/Uninstall.exe" /S
"$WINESERVER" -w
for _ in $(seq 1 60); do
    [[ -f $installed/VantrelDelivery.exe ]] || break
    sleep 0.5
done
for f in VantrelDelivery.exe relayline.exe sampleData.json Uninstall.exe licenses; do
    [[ ! -e $installed/$f ]] || fail "the uninstaller left $f"
done
[[ ! -e $start_menu/VantrelDelivery.lnk ]] || fail "the uninstaller left the Start-menu entry"
! wine_reg query "$uninstall_key" >/dev/null 2>&1 || fail "the uninstaller left its uninstall entry"
[[ -f $installed/TestResult.dat ]] || fail "the uninstaller removed a saved result"
wine_reg query "$port_key" /v OrderRelaytionPort | grep -q REG_DWORD || fail "the uninstaller removed the port"
pass "the uninstaller removed what it installed and kept the saved result and the published port"

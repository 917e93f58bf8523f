#!/usr/bin/env bash
# Authenticode: given a certificate, packing signs the program, the tools, the installer and the
# uninstaller the installer writes, each with SHA-256, and the signed installer and uninstaller still
# work; given a wrong password, packing fails. Neither the password nor the key reaches the output.
# The certificate is a throwaway, self-signed one made here; nothing goes over the network.
#   tests/windows/signing.sh STAGE
# STAGE is the staged package folder that `scripts/windows.sh package` leaves (its files unsigned).
# Needs WINE64 and WINEPREFIX (scripts/windows.sh sets them) and an X display.
set -euo pipefail

stage=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
pass() { echo "ok: $*"; }

scratch=$(mktemp -d)
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT

# --- a throwaway certificate for code signing ---------------------------------------------------
password="throwaway-$(openssl rand -hex 12)"
printf '%s\n' "$password" >"$scratch/password"
printf '%s\n' "not-$password" >"$scratch/wrong-password"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=VantrelDelivery test signer" \
    -addext keyUsage=digitalSignature -addext extendedKeyUsage=codeSigning \
    -keyout "$scratch/key.pem" -out "$scratch/cert.pem" >/dev/null 2>&1
openssl pkcs12 -export -inkey "$scratch/key.pem" -in "$scratch/cert.pem" -out "$scratch/signer.pfx" \
    -passout "file:$scratch/password"

# Packs a copy of the stage into FOLDER, signing with PASSWORD_FILE; all its output into FOLDER/pack.log.
pack() {
    local folder=$1 password_file=$2
    mkdir -p "$folder"
    cp -r "$stage" "$folder/"
    env -u VANTREL_SIGN_TIMESTAMP_URL VANTREL_SIGN_PFX="$scratch/signer.pfx" \
        VANTREL_SIGN_PASSWORD_FILE="$password_file" \
        "$repo/scripts/windows.sh" _pack "$folder/$(basename "$stage")" >"$folder/pack.log" 2>&1
}

# Signed with SHA-256 by the throwaway certificate, and the signature checks out against it.
verify() {
    local file=$1 report
    report=$(osslsigncode verify -CAfile "$scratch/cert.pem" -in "$file" 2>&1) ||
        fail "$(basename "$file") is not signed as it should be: $report"
    grep -q 'Message digest algorithm *: SHA256' <<<"$report" || fail "$(basename "$file") is not signed with SHA-256"
    grep -q 'Subject: /CN=VantrelDelivery test signer' <<<"$report" || fail "$(basename "$file") has another signer"
}

no_secret_in() {
    local file=$1
    ! grep -qF -e "$password" -e "$(sed -n 2p "$scratch/key.pem")" "$file" ||
        fail "$(basename "$file") holds the password or the key"
}

# --- signed ------------------------------------------------------------------------------------------
pack "$scratch/signed" "$scratch/password" || fail "packing with a certificate failed: $(cat "$scratch/signed/pack.log")"
no_secret_in "$scratch/signed/pack.log"
zip=$(find "$scratch/signed" -maxdepth 1 -name '*.zip')
setup=$(find "$scratch/signed" -maxdepth 1 -name '*-setup.exe')
[[ -f $zip && -f $setup ]] || fail "packing made no zip or no installer: $(ls "$scratch/signed")"
mkdir "$scratch/unzipped"
unzip -q "$zip" -d "$scratch/unzipped"
executables=()
for f in VantrelDelivery.exe relayline.exe vantrel-partner.exe; do
    found=$(find "$scratch/unzipped" -name "$f")
    [[ -n $found ]] || fail "the zip lacks $f"
    executables+=("$found")
done
for f in "${executables[@]}" "$setup"; do verify "$f"; done
pass "the zip's executables and the installer are signed with SHA-256"

# The uninstaller exists only once the installer has written it: install into a folder of the test's own.
installed=$scratch/installed
# Wine returns once the installer has ended.
"$WINE64" "$setup" /S "/D=$("$WINE64" winepath -w "$installed" 2>/dev/null | tr -d '\r')" 2>"$scratch/wine.log"
for f in VantrelDelivery.exe relayline.exe vantrel-partner.exe Uninstall.exe; do
    [[ -f $installed/$f ]] || fail "the signed installer did not install $f: $(cat "$scratch/wine.log")"
    verify "$installed/$f"
done
# The uninstaller runs on from a copy of itself after its first process has ended.
"$WINE64" "$installed/Uninstall.exe" /S 2>>"$scratch/wine.log"
for _ in $(seq 1 120); do
    [[ -f $installed/VantrelDelivery.exe ]] || break
    sleep 0.5
done
[[ ! -e $installed/VantrelDelivery.exe ]] || fail "the signed uninstaller did not uninstall: $(cat "$scratch/wine.log")"
pass "the signed installer installs, its uninstaller is signed with SHA-256, and it uninstalls"

# --- a wrong password ----------------------------------------------------------------------------------
! pack "$scratch/wrong" "$scratch/wrong-password" || fail "packing with a wrong password succeeded"
no_secret_in "$scratch/wrong/pack.log"
grep -q 'cannot sign' "$scratch/wrong/pack.log" || fail "no reason given: $(cat "$scratch/wrong/pack.log")"
[[ -z $(find "$scratch/wrong" -maxdepth 1 \( -name '*.zip' -o -name '*-setup.exe' \)) ]] ||
    fail "packing with a wrong password left a zip or an installer"
pass "a wrong password fails the packing, which says why without the password"

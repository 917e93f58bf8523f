#!/usr/bin/env bash
# Signs Windows executables in place with Authenticode (SHA-256), with the certificate the environment
# names:
#   VANTREL_SIGN_PFX             the certificate with its private key, a .pfx (PKCS #12) file
#   VANTREL_SIGN_PASSWORD_FILE   a file that holds the .pfx's password
#   VANTREL_SIGN_TIMESTAMP_URL   optional: an RFC 3161 time-stamp server, so that signatures stay valid
#                                after the certificate expires
#   scripts/authenticode.sh FILE...
# With no FILE it only checks that the certificate and the password file can be read.
# The password reaches osslsigncode as a file, never on a command line that other users can read, and
# neither it nor the certificate reaches the output. Never trace this script (set -x).
set -euo pipefail

fail() {
    echo "authenticode: $*" >&2
    exit 1
}

[[ -n ${VANTREL_SIGN_PFX:-} && -n ${VANTREL_SIGN_PASSWORD_FILE:-} ]] ||
    fail "set both VANTREL_SIGN_PFX and VANTREL_SIGN_PASSWORD_FILE"
[[ -f $VANTREL_SIGN_PFX && -r $VANTREL_SIGN_PFX ]] || fail "cannot read the certificate VANTREL_SIGN_PFX names"
[[ -f $VANTREL_SIGN_PASSWORD_FILE && -r $VANTREL_SIGN_PASSWORD_FILE ]] ||
    fail "cannot read the password file VANTREL_SIGN_PASSWORD_FILE names"
command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (apt-get install osslsigncode)"

options=(-pkcs12 "$VANTREL_SIGN_PFX" -readpass "$VANTREL_SIGN_PASSWORD_FILE" -h sha256 -n VantrelDelivery)
[[ -n ${VANTREL_SIGN_TIMESTAMP_URL:-} ]] && options+=(-ts "$VANTREL_SIGN_TIMESTAMP_URL")

for file in "$@"; do
    [[ -f $file ]] || fail "no such file: $file"
    signed=$file.signed
    rm -f "$signed"
    # osslsigncode's own messages name what went wrong (a wrong password, an unreachable time-stamp
    # server); they hold neither the password nor the key.
    if ! output=$(osslsigncode sign "${options[@]}" -in "$file" -out "$signed" 2>&1); then
        rm -f "$signed"
        fail "cannot sign $file: $(printf '%s' "$output" | grep -v '^Failed$' | head -3 | tr '\n' ' ')"
    fi
    mv "$signed" "$file"
done

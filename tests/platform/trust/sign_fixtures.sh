#!/usr/bin/env bash
# Throw-away code-signing fixtures for the signature tests: a root CA the tests declare
# trusted, two publishers it certifies and a small program signed by each (the signature
# carries the chain up to the root), the right publisher's name certified by a root nobody
# trusts, an unsigned copy, and a signed copy with one byte changed. Nothing here is a real
# key; everything is made afresh in OUT.
#   sign_fixtures.sh OUT PROGRAM.exe
set -euo pipefail
out=$1
program=$(realpath "$2")
mkdir -p "$out"
cd "$out"
rm -f ./*.pem ./*.der ./*.srl ./*.exe ./*.cnf ./*.log

cat >ext.cnf <<'CNF'
[signer]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

log=$out/sign.log
quiet() { "$@" >>"$log" 2>&1 || { echo "failed: $* (see $log)" >&2; exit 1; }; }
: >"$log"

root() { # tag name
  quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key.pem" -out "$1.pem" -days 3650 \
    -subj "/CN=$2" -addext "basicConstraints=critical,CA:true" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
}
signed() { # tag root publisher
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$1.key.pem" -out "$1.csr.pem" -subj "/CN=$3"
  quiet openssl x509 -req -in "$1.csr.pem" -CA "$2.pem" -CAkey "$2.key.pem" -CAcreateserial \
    -out "$1.pem" -days 3650 -extfile ext.cnf -extensions signer
  cat "$1.pem" "$2.pem" >"$1.chain.pem"
  quiet osslsigncode sign -certs "$1.chain.pem" -key "$1.key.pem" -h sha256 -n "Zenk test" \
    -in "$program" -out "signed_$1.exe"
}

root root "Zenk Test Root"
root strangers "Unknown Root"
openssl x509 -in root.pem -outform der -out root.der
signed right root "Zenk Test Publisher"
signed other root "Someone Else"
signed stranger strangers "Zenk Test Publisher"
cp "$program" unsigned.exe
# One byte of the DOS stub's text, which the signature's hash covers.
cp signed_right.exe tampered.exe
printf 'X' | dd of=tampered.exe bs=1 seek=80 conv=notrunc status=none

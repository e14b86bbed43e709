#!/bin/bash
# Regenerates the OpenSSL-made seeds of fuzz_tls13_certificate in corpus/tls13_certificate/:
# DER certificates of every common key type, self-signed and CA-signed, with and without
# extensions. The other seeds there (rfc8448_rsa, self_signed_ed25519) are not touched.
#
# Keys are fresh on every run, so the bytes (keys, signatures, validity dates) change;
# what each file is does not. The keys are thrown away.
#
# Usage: fuzz/make_certificate_seeds.sh [openssl binary]   (needs OpenSSL 3.0 or later and xxd)
set -euo pipefail

openssl=${1:-openssl}
out=$(cd "$(dirname "$0")" && pwd)/corpus/tls13_certificate
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# No system openssl.cnf: every extension below is asked for explicitly.
cat >openssl.cnf <<'EOF'
[req]
distinguished_name = dn
prompt = no

[dn]
CN = unused

[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:lumbrake.example, DNS:*.lumbrake.example, IP:192.0.2.7, IP:2001:db8::7
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[client]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyAgreement
extendedKeyUsage = clientAuth, serverAuth
subjectAltName = DNS:client.lumbrake.example, email:ops@lumbrake.example

[san_only]
subjectAltName = DNS:lumbrake.example
EOF
export OPENSSL_CONF=$work/openssl.cnf

# key <name> <genpkey options...>
key() {
  local name=$1
  shift
  "$openssl" genpkey -quiet "$@" -out "$name.key"
}

# self_signed <seed> <key> <extension section or "none"> [signing options...]: a version 3
# certificate, or version 1 for "none".
self_signed() {
  local seed=$1 key=$2 section=$3
  shift 3
  "$openssl" req -new -key "$key.key" -subj "/CN=$seed" -out "$seed.csr" "$@"
  local extensions=()
  [ "$section" != none ] && extensions=(-extfile openssl.cnf -extensions "$section")
  "$openssl" x509 -req -in "$seed.csr" -key "$key.key" -days 3650 -set_serial 1 \
    "${extensions[@]}" "$@" -outform DER -out "$out/$seed"
}

# signed_by <seed> <key> <ca seed> <ca key> <extension section> [signing options...]
signed_by() {
  local seed=$1 key=$2 ca=$3 ca_key=$4 section=$5
  shift 5
  "$openssl" req -new -key "$key.key" -subj "/O=lumbrake/CN=$seed" -out "$seed.csr"
  "$openssl" x509 -inform DER -in "$out/$ca" -out "$ca.pem"
  "$openssl" x509 -req -in "$seed.csr" -CA "$ca.pem" -CAkey "$ca_key.key" -days 825 \
    -set_serial 2 -extfile openssl.cnf -extensions "$section" "$@" -outform DER -out "$out/$seed"
}

key rsa2048 -algorithm RSA -pkeyopt rsa_keygen_bits:2048
key rsa512 -algorithm RSA -pkeyopt rsa_keygen_bits:512
key rsa_pss -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024
key p256 -algorithm EC -pkeyopt ec_paramgen_curve:P-256
key p384 -algorithm EC -pkeyopt ec_paramgen_curve:P-384
key p521 -algorithm EC -pkeyopt ec_paramgen_curve:P-521
key ed25519 -algorithm ED25519
key ed448 -algorithm ED448

# Self-signed CAs, one per key type.
self_signed rsa2048_ca rsa2048 ca -sha256
self_signed rsa512_ca rsa512 ca -sha256
self_signed rsa_pss_ca rsa_pss ca -sha256
self_signed ecdsa_p256_ca p256 ca -sha256
self_signed ecdsa_p384_ca p384 ca -sha384
self_signed ecdsa_p521_ca p521 ca -sha512
self_signed ed25519_ca ed25519 ca
self_signed ed448_ca ed448 ca

# Version 1, no extensions at all.
self_signed rsa2048_v1 rsa2048 none -sha256
self_signed ecdsa_p256_v1 p256 none -sha256
self_signed ed25519_v1 ed25519 none

# A self-signed certificate with only a subjectAltName, like the ones this system makes.
self_signed ed448_san_only ed448 san_only

# Leaves signed by a CA of another key type, with the usual end-entity extensions.
signed_by ed25519_server_by_p256 ed25519 ecdsa_p256_ca p256 server -sha256
signed_by p384_server_by_rsa2048 p384 rsa2048_ca rsa2048 server -sha384
signed_by rsa2048_server_by_ed25519 rsa2048 ed25519_ca ed25519 server
signed_by p256_client_by_ed448 p256 ed448_ca ed448 client
signed_by rsa_pss_client_by_p521 rsa_pss ecdsa_p521_ca p521 client -sha512
signed_by p521_client_by_rsa_pss p521 rsa_pss_ca rsa_pss client -sha256
# An RSA key signing with PSS padding rather than PKCS #1 v1.5.
signed_by ed448_server_by_rsa2048_pss ed448 rsa2048_ca rsa2048 server -sha256 \
  -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32

# Ed25519 certificates with keys no certificate generator makes, built with asn1parse and
# signed by the Ed25519 CA key: the reader still returns them, the Ed25519 key check refuses
# each for another reason. One carries the key the target's pinned verifier expects (32 bytes
# of 01), so that its accepting path has a seed.
cat >odd_key.cnf <<'EOF'
asn1 = SEQUENCE:${ENV::TOP}

[certificate]
tbs = SEQUENCE:tbs
algorithm = SEQUENCE:ed25519
signature = FORMAT:HEX,BITSTRING:${ENV::SIGNATURE}

[tbs]
version = EXPLICIT:0,INTEGER:2
serial = INTEGER:3
signature = SEQUENCE:ed25519
issuer = SEQUENCE:name
validity = SEQUENCE:validity
subject = SEQUENCE:name
key = SEQUENCE:spki

[ed25519]
algorithm = OID:ED25519

[ed25519_with_null]
algorithm = OID:ED25519
parameters = NULL

[name]
cn = SET:cn

[cn]
attribute = SEQUENCE:cn_attribute

[cn_attribute]
type = OID:commonName
value = UTF8:${ENV::NAME}

[validity]
not_before = UTCTIME:250101000000Z
not_after = GENERALIZEDTIME:20991231235959Z

[spki]
algorithm = SEQUENCE:${ENV::KEY_ALGORITHM}
key = ${ENV::KEY}
EOF

# odd_key <seed> <algorithm section> <key field>: the TBSCertificate is generated, signed,
# then generated again inside the certificate.
odd_key() {
  export NAME=$1 KEY_ALGORITHM=$2 KEY=$3 TOP=tbs SIGNATURE=00
  "$openssl" asn1parse -genconf odd_key.cnf -noout -out "$1.tbs"
  "$openssl" pkeyutl -sign -inkey ed25519.key -rawin -in "$1.tbs" -out "$1.sig"
  TOP=certificate SIGNATURE=$(xxd -p -c 256 "$1.sig")
  "$openssl" asn1parse -genconf odd_key.cnf -noout -out "$out/$1"
}

ed25519_key=$("$openssl" pkey -in ed25519.key -pubout -outform DER | tail -c 32 | xxd -p -c 64)
ones=$(printf '01%.0s' {1..32})
odd_key ed25519_key_with_null_parameters ed25519_with_null "FORMAT:HEX,BITSTRING:$ed25519_key"
odd_key ed25519_key_31_bytes ed25519 "FORMAT:HEX,BITSTRING:${ed25519_key:2}"
odd_key ed25519_key_with_unused_bits ed25519 "IMPLICIT:3U,FORMAT:HEX,OCTETSTRING:01$ed25519_key"
odd_key ed25519_key_all_ones ed25519 "FORMAT:HEX,BITSTRING:$ones"

ls -l "$out"

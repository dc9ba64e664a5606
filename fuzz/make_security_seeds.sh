#!/bin/sh
# Key material and seeds of fuzz_security, made by openssl at build time (no key
# is stored in the source tree):
#   make_security_seeds.sh <keys folder> <seed folder>
# The keys folder gets the valid files the target uses for the step that is not
# under test (sender.p12 with the password "s3cret pass", recipient.der and its
# private key recipient.key, with which the target decrypts); the
# seed folder gets inputs in the target's layout:
#   byte 0: bit 0 clear: a PKCS#12 file, then byte 1 = n, n bytes of password, the file;
#           bit 0 set: a DER certificate, the rest of the input;
#           bit 1: the other step runs too, with the valid file of the keys folder.
set -eu
keys=$1
seeds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$keys" "$seeds"
cd "$work"

pass='s3cret pass'
ctl1=$(printf '\001')
esc=$(printf '\033')
nonchar=$(printf '\357\277\276')  # U+FFFE

for k in ca odd sender recipient other; do openssl genrsa -out $k.key 2048 2>/dev/null; done
openssl req -x509 -key ca.key -out ca.pem -days 30 -subj '/C=CH/O=Test Insurer AG/CN=Recipient CA'
# A CA whose name holds control characters and a noncharacter.
openssl req -x509 -utf8 -key odd.key -out odd.pem -days 30 \
    -subj "/C=CH/O=Test${esc}Insurer/OU=U${nonchar}/CN=Test${ctl1}CA"

# issue <key> <subject> <serial> <ca> <output> <form>
issue() {
    openssl req -new -utf8 -key "$1.key" -out "$1.csr" -subj "$2"
    openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -days 30 -set_serial "$3" -outform "$6" -out "$5" \
        2>/dev/null
}
issue sender '/C=CH/O=Test Praxis/CN=Sender' 0x1001 ca sender.pem PEM
issue recipient '/C=CH/O=Test Insurer AG/CN=Recipient' 0x0A1B2C ca recipient.der DER
issue other "/C=CH/O=Odd${esc}Praxis/CN=Odd${ctl1}Sender" 0x80FF odd other.pem PEM
issue recipient '/C=CH/O=Test Insurer AG/CN=Recipient Odd' 0x77 odd odd-recipient.der DER
issue recipient '/CN=Recipient PEM' 0x78 ca recipient-pem.pem PEM

openssl pkcs12 -export -inkey sender.key -in sender.pem -certfile ca.pem -passout "pass:$pass" -out sender.p12
openssl pkcs12 -export -legacy -inkey sender.key -in sender.pem -passout "pass:$pass" -out legacy.p12
openssl pkcs12 -export -inkey sender.key -in sender.pem -passout 'pass:Grüezi €' -out utf8.p12
openssl pkcs12 -export -inkey other.key -in other.pem -certfile odd.pem -passout "pass:$pass" -out odd.p12
openssl pkcs12 -export -nocerts -inkey sender.key -passout "pass:$pass" -out keyonly.p12
openssl pkcs12 -export -nokeys -in sender.pem -passout "pass:$pass" -out certonly.p12
cp sender.p12 recipient.der recipient.key "$keys/"

# p12 <seed name> <mode byte> <password> <file> [bytes to keep]
p12() {
    {
        printf "\\$(printf %03o "$2")"
        printf "\\$(printf %03o "$(printf %s "$3" | wc -c)")"
        printf %s "$3"
        if [ $# -gt 4 ]; then head -c "$5" "$4"; else cat "$4"; fi
    } > "$seeds/$1"
}
# der <seed name> <mode byte> <file> [bytes to keep]
der() {
    {
        printf "\\$(printf %03o "$2")"
        if [ $# -gt 3 ]; then head -c "$4" "$3"; else cat "$3"; fi
    } > "$seeds/$1"
}
# A copy of a file with one byte in its middle flipped.
garble() {
    size=$(wc -c < "$1")
    half=$((size / 2))
    { head -c "$half" "$1"; printf '\377'; tail -c "+$((half + 2))" "$1"; } > "$2"
}

p12 p12-valid 0 "$pass" sender.p12
p12 p12-valid-both 2 "$pass" sender.p12
p12 p12-legacy 0 "$pass" legacy.p12
p12 p12-utf8 0 'Grüezi €' utf8.p12
p12 p12-wrong-password 0 'wrong' sender.p12
p12 p12-empty-password 0 '' sender.p12
p12 p12-odd-names 2 "$pass" odd.p12
p12 p12-key-only 0 "$pass" keyonly.p12
p12 p12-cert-only 0 "$pass" certonly.p12
p12 p12-truncated 0 "$pass" sender.p12 $(($(wc -c < sender.p12) / 2))
garble sender.p12 garbled.p12
p12 p12-garbled 0 "$pass" garbled.p12

der der-valid 1 recipient.der
der der-valid-both 3 recipient.der
der der-odd-issuer 1 odd-recipient.der
der der-odd-issuer-both 3 odd-recipient.der
der der-pem 1 recipient-pem.pem
der der-truncated 1 recipient.der $(($(wc -c < recipient.der) / 2))
garble recipient.der garbled.der
der der-garbled 1 garbled.der
der der-empty 1 /dev/null

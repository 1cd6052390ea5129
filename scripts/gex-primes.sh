#!/usr/bin/env bash
# Writes the table of group-exchange safe primes (ssh_client/KvSSHGexPrimes.inc)
# to standard output. Not part of the build: the table is data, made once.
#
#   2048 to 8192 bits: the first safe primes of each size in OpenSSH's moduli
#   file (openssh-server, /etc/ssh/moduli), in the file's order.
#   1024 and 1536 bits: generated with "openssl prime -generate -safe".
#
# Usage: scripts/gex-primes.sh [MODULI] > ssh_client/KvSSHGexPrimes.inc
set -euo pipefail
MODULI=${1:-/etc/ssh/moduli}
JOBS=${KV_JOBS:-3}

# bits count, in ascending order
SIZES=("1024 41" "1536 35" "2048 37" "3072 41" "4096 30" "6144 14" "7680 15" "8192 15")

generated() {  # bits count
  seq "$2" | xargs -P "$JOBS" -I{} openssl prime -generate -safe -bits "$1" -hex | sort -u
}

from_moduli() {  # bits count
  # The moduli file gives the size as bits - 1; type 2 is a safe prime.
  awk -v size=$(($1 - 1)) -v count="$2" \
    '$1 !~ /^#/ && $2 == 2 && $5 == size && !seen[$7]++ { print toupper($7); if (++n == count) exit }' "$MODULI"
}

echo "// Safe primes (p and (p - 1) / 2 prime) for Diffie-Hellman group exchange,"
echo "// in ascending size. Made by scripts/gex-primes.sh: 2048 to 8192 bits from"
echo "// OpenSSH's moduli file, 1024 and 1536 bits by \"openssl prime -generate -safe\"."
for entry in "${SIZES[@]}"; do
  read -r bits count <<<"$entry"
  if [ "$bits" -lt 2048 ]; then primes=$(generated "$bits" "$count"); else primes=$(from_moduli "$bits" "$count"); fi
  got=$(printf '%s\n' "$primes" | grep -c .)
  if [ "$got" -ne "$count" ]; then
    echo "only $got primes of $bits bits" >&2
    exit 1
  fi
  echo "// $count of $bits bits"
  printf '%s\n' "$primes" | tr a-f A-F | while read -r p; do
    while [ ${#p} -gt 128 ]; do
      echo "    \"${p:0:128}\""
      p=${p:128}
    done
    echo "    \"$p\","
  done
done

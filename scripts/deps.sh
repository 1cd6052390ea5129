#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Idempotent: does nothing when everything is there; runs apt-get update once otherwise.
set -euo pipefail
PACKAGES=(
  build-essential cmake pkg-config g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libgcrypt20-dev nettle-dev zlib1g-dev libcurl4-openssl-dev
  libunbound-dev dns-root-data
  qt6-base-dev libxcb1-dev xvfb xauth x11-utils xdotool xdg-utils file
  openssh-server openssh-client dropbear-bin python3-asyncssh python3-paramiko python3-cryptography python3-ecdsa putty-tools
  tinyproxy-bin microsocks curl nsd ldnsutils
  libkrb5-dev krb5-kdc krb5-admin-server
  libsane-dev libsane1 sane-utils libglib2.0-bin
  xrdp freerdp2-x11 imagemagick trayer fonts-liberation
)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages and not root: run as root or install them: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

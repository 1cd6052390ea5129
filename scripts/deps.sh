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
  tinyproxy-bin microsocks squid curl nsd ldnsutils
  libkrb5-dev krb5-kdc krb5-admin-server
  python3-gssapi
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

# The desktop's handler of the station's connection files (station/desktop/),
# as the installer registers it on a workstation: "*.rdp" as its own type for
# the shared MIME database and for file(1), which xdg-open uses without a
# desktop environment, and xfreerdp to open it.
desktop="$(cd "$(dirname "$0")/.." && pwd)/station/desktop"
if [ "$(id -u)" -eq 0 ]; then
  share=/usr/local/share
  mkdir -p "$share/mime/packages" "$share/applications"
  if ! cmp -s "$desktop/tavoro-rdp.xml" "$share/mime/packages/tavoro-rdp.xml" || [ ! -e "$share/mime/mime.cache" ]; then
    install -m 0644 "$desktop/tavoro-rdp.xml" "$share/mime/packages/tavoro-rdp.xml"
    update-mime-database "$share/mime"
  fi
  cmp -s "$desktop/tavoro-rdp.desktop" "$share/applications/tavoro-rdp.desktop" ||
    install -m 0644 "$desktop/tavoro-rdp.desktop" "$share/applications/tavoro-rdp.desktop"
  # The magic lines between their marks; the file's other lines stay.
  block=$(printf '# >>> tavoro-rdp\n%s\n# <<< tavoro-rdp' "$(cat "$desktop/tavoro-rdp.magic")")
  current=$(sed -n '/^# >>> tavoro-rdp$/,/^# <<< tavoro-rdp$/p' /etc/magic 2>/dev/null || true)
  if [ "$current" != "$block" ]; then
    others=$(sed '/^# >>> tavoro-rdp$/,/^# <<< tavoro-rdp$/d' /etc/magic 2>/dev/null || true)
    { [ -n "$others" ] && printf '%s\n' "$others"; printf '%s\n' "$block"; } > /etc/magic.tavoro-new
    chmod 0644 /etc/magic.tavoro-new
    mv /etc/magic.tavoro-new /etc/magic
  fi
fi

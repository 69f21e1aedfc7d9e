#!/usr/bin/env bash
# Installs the build and test dependencies on Debian when something is missing. As an ordinary
# user with everything present it does nothing; as an ordinary user with something missing it
# says what to install.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev clang-format googletest libgtest-dev libgmock-dev
  libbenchmark-dev g++-mingw-w64-i686-posix mingw-w64-i686-dev wine wine32 xvfb xdotool imagemagick
  x11-apps libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libmsgpack-cxx-dev nginx curl
  python3 procps psmisc openssl osslsigncode
  libasio-dev libsqlite3-dev sqlite3 libpq-dev postgresql haproxy libcpp-httplib-dev chromium)
# The dashboard's chart library and its browser test come from npm at build time. A Node.js
# from elsewhere (e.g. NodeSource's nodejs) brings its own npm: Debian's npm is added only when
# there is no npm at all, never over another nodejs.
if ! command -v npm >/dev/null; then
  if command -v node >/dev/null && ! dpkg-query -W -f='${Status}' nodejs 2>/dev/null | grep -q 'install ok installed'; then
    echo "node is installed without npm and not from Debian: install its npm" >&2
    exit 1
  fi
  packages+=(nodejs npm)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages (run as root or install them): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then dpkg --add-architecture i386; fi
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/tmp/zenk-apt.log 2>&1 || {
  tail -30 /tmp/zenk-apt.log >&2
  exit 1
}

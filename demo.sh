#!/usr/bin/env bash
# Runs the installer's whole job on loopback: starts the reference statistics server and the
# download host, runs the installer against them, and prints what the server saw.
set -euo pipefail
cd "$(dirname "$0")"
echo "demo: the installer and the reference statistics server are not built yet." >&2
echo "demo: once they are, this starts zenk-statserver and the download host on loopback," >&2
echo "demo: runs zenk-installer against them and prints the server's log." >&2
exit 1

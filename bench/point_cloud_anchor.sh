#!/bin/sh
# Installs the benchmark's comparison library (FLANN's exact k-d tree); the build never needs it.
set -e
if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi
$SUDO apt-get install -y --no-install-recommends libflann-dev

#!/bin/sh
# Installs the benchmarks' comparison library (FLANN: exact and randomized k-d trees, with lz4); the build
# never needs it.
set -e
if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi
$SUDO apt-get install -y --no-install-recommends libflann-dev liblz4-dev

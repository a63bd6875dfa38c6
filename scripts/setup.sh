#!/usr/bin/env bash
# Installs every Debian package that building, testing, training and the web page need.
# Idempotent: installs only what is missing, and runs apt-get update only then.
set -euo pipefail

packages=(
  # build and test
  build-essential cmake pkg-config git
  libtorch-dev            # LibTorch: TorchScript loading and tensors
  libdnnl-dev             # oneDNN, LibTorch's convolutions: the library caps its cache
  libopencv-core-dev      # OpenCV core: the feature image
  libgtest-dev libgmock-dev libbenchmark-dev
  libpugixml-dev          # InkML reading
  nlohmann-json3-dev      # JSON ink and the server's JSON
  libcli11-dev            # command-line parsing of the tool
  libboost1.74-dev        # Boost.Asio and Beast: the recognition server's event loop and parser
  libcpp-httplib-dev      # the HTTP client of the server's tests
  libpng-dev              # pictures of ink and feature channels
  libssl-dev              # SHA-256 of the network file, for the identity the tool reports
  # runtime: LibTorch's linear layers run on the reference BLAS without OpenBLAS
  libopenblas0-openmp
  # training and the inktex Python module: Debian's PyTorch, numpy, the bindings; jemalloc
  # keeps long training runs flat;
  # matplotlib draws the training curves that ship.py puts beside the network
  python3 python3-dev python3-torch python3-numpy pybind11-dev libjemalloc2 python3-matplotlib
  # sanitizers and fuzzing
  clang libclang-rt-dev
  # the web page's browser test: headless Chromium driven by Playwright, which cannot
  # download a browser of its own
  chromium
  # the load-balancer test runs several `inktex serve` behind it with server/haproxy/inktex.cfg
  # (its packaged service's own configuration listens on no port)
  haproxy
)
# Node.js and npm build the page and run its browser test. A machine that already has them
# keeps its own (Vite needs Node.js 20.19 or later, newer than Debian 12's).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

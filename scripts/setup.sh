#!/usr/bin/env bash
# Installs every Debian package that building, testing, training and the web page need.
# Idempotent: installs only what is missing, and runs apt-get update only then.
set -euo pipefail

packages=(
  # build and test
  build-essential cmake pkg-config git
  libtorch-dev            # LibTorch: TorchScript loading and tensors
  libopencv-core-dev      # OpenCV core: the feature image
  libgtest-dev libgmock-dev libbenchmark-dev
  libpugixml-dev          # InkML reading
  nlohmann-json3-dev      # JSON ink and the server's JSON
  libcli11-dev            # command-line parsing of the tool
  libcpp-httplib-dev      # the local recognition server
  libpng-dev              # pictures of ink and feature channels
  # runtime: LibTorch's linear layers run on the reference BLAS without OpenBLAS
  libopenblas0-openmp
  # training: Debian's PyTorch, numpy, the feature binding; jemalloc keeps long runs flat
  python3 python3-dev python3-torch python3-numpy pybind11-dev libjemalloc2
  # sanitizers and fuzzing
  clang libclang-rt-dev
)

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

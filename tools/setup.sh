#!/usr/bin/env bash
# Prints the Python to build for, once all is there that the given needs call for: emulator, tests, plots,
# format. On Debian and Ubuntu it installs what is missing; elsewhere it names it.
set -euo pipefail

needs=" $* "
packages=()

fail() {
  echo "ZTK: $*" >&2
  exit 1
}

needed() { [[ $needs == *" $1 "* ]]; }
imports() { "$1" -c "import $2" &>/dev/null; }
has_command() { command -v "$1" >/dev/null; }
has_header() { echo "#include <$1>" | "${CXX:-c++}" -x c++ -E - &>/dev/null; }
has_package() { [[ $(dpkg-query -W -f '${Status}' "$1" 2>/dev/null) == *" installed" ]]; }

first_python_with_torch() {
  for candidate in $(type -ap python3 python) /usr/bin/python3; do
    if imports "$candidate" torch; then
      "$candidate" -c 'import sys; print(sys.executable)'
      return
    fi
  done
}

if [[ -n ${PYTHON:-} ]]; then
  python=$(command -v "$PYTHON") || fail "PYTHON=$PYTHON was not found."
  [[ $python == /usr/bin/* ]] || imports "$python" torch || fail "$python cannot import torch."
else
  python=$(first_python_with_torch)
  python=${python:-/usr/bin/python3}
fi

modules=(torch)
needed tests && modules+=(pytest)
needed plots && modules+=(matplotlib)
if [[ $python =~ ^(/usr)?/bin/ ]] && has_command dpkg-query; then
  # The distribution's own Python, whose modules are packages too.
  for module in "${modules[@]}"; do
    imports "$python" "$module" || packages+=("python3-$module")
  done
  has_package python3-dev || packages+=(python3-dev)
  if has_package python3-torch || [[ " ${packages[*]} " == *" python3-torch "* ]]; then
    # Without OpenBLAS, this PyTorch multiplies matrices very slowly.
    for package in libtorch-dev pybind11-dev libopenblas0-openmp; do
      has_package $package || packages+=($package)
    done
  fi
else
  for module in "${modules[@]}"; do
    imports "$python" "$module" || fail "$python lacks $module. Try: $python -m pip install $module"
  done
fi

has_command "${CXX:-c++}" || packages+=(g++)
has_command cmake || packages+=(cmake)
has_header sparsehash/dense_hash_map || packages+=(libsparsehash-dev)
if needed emulator; then
  has_header boost/context/fiber.hpp && { ! has_command dpkg-query || has_package libboost-context-dev; } ||
    packages+=(libboost-context-dev)
fi
if needed tests; then has_header gtest/gtest.h || packages+=(libgtest-dev); fi
if needed format; then has_command clang-format || packages+=(clang-format); fi

if ((${#packages[@]})); then
  has_command apt-get || fail "please install what Debian calls: ${packages[*]}"
  echo "ZTK: installing the missing packages: ${packages[*]}" >&2
  as_root=()
  ((EUID == 0)) || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq >&2 || echo "ZTK: some package lists could not be updated." >&2
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -qq --no-install-recommends "${packages[@]}" >&2
fi

imports "$python" torch || fail "$python still cannot import torch."
echo "$python"

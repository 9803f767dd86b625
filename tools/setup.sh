#!/usr/bin/env bash
# Prints the Python to build for, once all is there that the given needs call for: emulator, tests,
# racecheck, plots, format. On Debian and Ubuntu it installs what is missing; elsewhere it names it.
set -euo pipefail

needs=" $* "
packages=()
reasons=()

say() { echo "ZTK: $*" >&2; }
fail() {
  say "$*"
  exit 1
}

needed() { [[ $needs == *" $1 "* ]]; }
imports() { "$1" -c "import $2" &>/dev/null; }
has_command() { command -v "$1" >/dev/null; }
has_header() { echo "#include <$1>" | "${CXX:-c++}" -x c++ -E - &>/dev/null; }
has_package() { [[ $(dpkg-query -W -f '${Status}' "$1" 2>/dev/null) == *" installed" ]]; }

# want REASON PACKAGE...: installs the packages, and says why.
want() {
  local reason=$1
  shift
  (($#)) || return 0
  packages+=("$@")
  reasons+=("$reason: $*")
}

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
distribution_torch=false
if [[ $python =~ ^(/usr)?/bin/ ]] && has_command dpkg-query; then
  # The distribution's own Python, whose modules are packages too.
  missing=()
  for module in "${modules[@]}"; do
    imports "$python" "$module" || missing+=("python3-$module")
  done
  want "Python modules" "${missing[@]}"
  has_package python3-dev || want "Python's headers" python3-dev
  if has_package python3-torch || [[ " ${missing[*]} " == *" python3-torch "* ]]; then
    distribution_torch=true
    missing=()
    for package in libtorch-dev pybind11-dev; do has_package "$package" || missing+=("$package"); done
    want "to build against the distribution's PyTorch" "${missing[@]}"
    has_package libopenblas0-openmp || want "OpenBLAS built for OpenMP, which PyTorch runs fast with" \
      libopenblas0-openmp
  fi
else
  for module in "${modules[@]}"; do
    imports "$python" "$module" || fail "$python lacks $module. Try: $python -m pip install $module"
  done
fi

missing=()
has_command "${CXX:-c++}" || missing+=(g++)
has_command cmake || missing+=(cmake)
has_header sparsehash/dense_hash_map || missing+=(libsparsehash-dev)
want "to build" "${missing[@]}"
if needed emulator; then
  has_header boost/context/fiber.hpp && { ! has_command dpkg-query || has_package libboost-context-dev; } ||
    want "for the GPU emulator" libboost-context-dev
fi
if needed tests; then has_header gtest/gtest.h || want "for the native tests" libgtest-dev; fi
if needed racecheck; then
  echo 'int main() {}' | "${CXX:-c++}" -x c++ -fsanitize=thread - -o /dev/null &>/dev/null ||
    want "for the race checker" libtsan2
fi
if needed format; then has_command clang-format || want "to format the code" clang-format; fi

as_root=()
((EUID == 0)) || as_root=(sudo)
if ((${#packages[@]})); then
  has_command apt-get || fail "please install what Debian calls: ${packages[*]}"
  log=$(mktemp "${TMPDIR:-/tmp}/ztk-setup.XXXXXX")
  say "installing Debian's packages, which takes a few minutes the first time:"
  for reason in "${reasons[@]}"; do say "  $reason"; done
  keep=false
  "${as_root[@]}" apt-get update >"$log" 2>&1 || {
    say "some package lists could not be updated: see $log"
    keep=true
  }
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o Dpkg::Use-Pty=0 "${packages[@]}" >>"$log" 2>&1 || {
    tail -n 5 "$log" >&2
    fail "apt-get failed; its whole output is in $log"
  }
  $keep || rm "$log"
fi

imports "$python" torch || fail "$python still cannot import torch."

# Debian's PyTorch multiplies matrices through libblas.so.3 and liblapack.so.3, and the alternatives choose which
# build of which library that is. OpenBLAS's pthread build, which other packages pull in and which wins over the
# OpenMP build, starts threads of its own that spin beside OpenMP's and make training about 100 times slower;
# the reference BLAS is slow throughout.
if $distribution_torch && has_package libopenblas0-openmp; then
  loaded=$("$python" -c 'import torch
print(*{line.split()[-1] for line in open("/proc/self/maps") if "/libblas.so" in line or "/liblapack.so" in line})')
  for library in $loaded; do
    [[ $library == */openblas-pthread/* || $library == */blas/libblas.so.* || $library == */lapack/liblapack.so.* ]] ||
      continue
    name=$(basename "$library")
    folder=$(dirname "$(dirname "$library")")
    say "PyTorch would load $library, which is slow beside OpenMP: pointing $name at OpenBLAS's OpenMP build"
    "${as_root[@]}" update-alternatives --quiet --set "$name-$(basename "$folder")" \
      "$folder/openblas-openmp/$name" >&2
  done
fi

echo "$python"

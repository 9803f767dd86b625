#!/usr/bin/env bash
# Follows the README on a new Debian machine: a root made by debootstrap that holds only git, make and
# ca-certificates, with a clone of what is committed here. There, each from a new clone of its own, it runs
# `make example`, `make test`, and the README's Install commands followed by its Python snippet from another
# folder, which must print what the README says it prints.
#
#   SUITE=       the Debian release (bookworm)
#   COMPONENTS=  the archive's components (main), for example main,contrib,non-free
#   PACKAGES=    what a user installed before reading the README, for example a CUDA build of PyTorch
#   STEPS=       the example's training steps (500); a few dozen show the loss falling
#   ROOT=        where the root is made (build/fresh/SUITE); it is removed after a run that passes
set -euo pipefail

say() { echo "fresh: $*" >&2; }
((EUID == 0)) || { say "needs root, to run debootstrap, mount and chroot: try sudo make fresh"; exit 1; }

suite=${SUITE:-bookworm} components=${COMPONENTS:-main} packages=${PACKAGES:-} steps=${STEPS:-500}
checkout=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
root=$(realpath -m "${ROOT:-$checkout/build/fresh/$suite}")
[[ $root =~ ^/[[:alnum:]/._-]+$ && $root != / ]] || { say "ROOT=$root: choose a plain path"; exit 1; }

# Everything runs in namespaces of its own: the mounts beneath the root are never seen outside, and when this
# script ends, for whatever reason, every process that it started ends with it.
if [[ ${ZTK_FRESH_NAMESPACE:-} != "$root" ]]; then
  exec env ZTK_FRESH_NAMESPACE="$root" unshare --mount --propagation private --pid --fork --mount-proc "$0" "$@"
fi
unset SUITE COMPONENTS PACKAGES STEPS ROOT # debootstrap has variables of these names.

mounted_beneath() { findmnt -rn -o TARGET | awk -v root="$root" 'index($0 "/", root "/") == 1'; }

release() {
  for process in /proc/[0-9]*; do
    [[ $(readlink "$process/root" 2>/dev/null) == "$root" ]] && kill -KILL "${process#/proc/}" 2>/dev/null
  done
  mounted_beneath | sort -r | while read -r target; do umount --lazy "$target"; done
  if [[ -n $(mounted_beneath) ]]; then
    say "still mounted beneath $root: $(mounted_beneath | tr '\n' ' ')"
    return 1
  fi
}

remove_root() {
  release && rm -rf --one-file-system "$root"
}

finish() {
  local status=$?
  release || status=1
  if ((status)); then
    say "FAILED; the root is kept in $root"
  else
    remove_root
  fi
  exit $status
}
trap finish EXIT
trap 'exit 130' INT TERM
# Runs a command in the background, so that a signal is handled at once rather than when the command ends.
interruptible() {
  "$@" &
  wait $!
}

command -v debootstrap >/dev/null || {
  say "installing debootstrap"
  apt-get install -y -qq debootstrap >/dev/null
}
# The mirror that this machine's apt uses, if it uses Debian's.
mirror=$(apt-get indextargets --format '$(SUITE) $(REPO_URI)' 'Origin: Debian' 'Identifier: Packages' 2>/dev/null |
  awk '$1 !~ /-/ { print $2; exit }') || true

[[ -e $root ]] && remove_root
mkdir -p "$root"
log=$root.log
say "making a $suite root in $root (debootstrap's log: $log)"
interruptible debootstrap --variant=minbase --include=git,make,ca-certificates --components="$components" \
  "$suite" "$root" ${mirror:+"$mirror"} >"$log" 2>&1 || { tail -n 5 "$log" >&2; exit 1; }
git clone -q "$checkout" "$root/src"

mount -t proc proc "$root/proc"
mount -t sysfs -o ro sysfs "$root/sys"
# A /dev of its own rather than the machine's, with the nodes that programs expect.
mount -t tmpfs -o mode=755,nosuid dev "$root/dev"
for node in null:3 zero:5 full:7 random:8 urandom:9; do
  mknod -m 666 "$root/dev/${node%:*}" c 1 "${node#*:}"
done
mknod -m 666 "$root/dev/tty" c 5 0
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
mount -t tmpfs -o nosuid,nodev shm "$root/dev/shm"
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The README's apt-get asks a person to confirm; here the root's configuration does.
echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90confirm"

# What the README gives: the Install commands for Debian's PyTorch, and the snippet with what it prints.
awk '/^With Debian.s or Ubuntu.s PyTorch/ { on = 1; next } on && /^    / { print substr($0, 5); next }
     on && NF { exit }' "$root/src/README.md" >"$root/root/install.sh"
awk '/^```python/ { on = 1; next } /^```/ { on = 0 } on' "$root/src/README.md" >"$root/root/snippet.py"
sed -n 's/^print(.*)  # //p' "$root/root/snippet.py" >"$root/root/expected.txt"
[[ -s $root/root/install.sh && -s $root/root/expected.txt ]] || { say "the README's commands were not found"; exit 1; }

passed=()
for name in $(compgen -e); do [[ $name =~ ^(OPENBLAS_|OMP_|JOBS$|CUDACXX$) ]] && passed+=("$name=${!name}"); done
interruptible chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin PACKAGES="$packages" STEPS="$steps" \
  "${passed[@]}" /bin/bash -euo pipefail -c '
say() { echo "fresh: $*" >&2; }
sudo() { "$@"; } # The README is written for a user with sudo; here it is root.
fresh_clone() { git clone -q /src "/root/$1" && cd "/root/$1"; }
timed() {
  local start=$SECONDS
  "$@"
  say "$* took $((SECONDS - start)) s"
}

if [[ -n $PACKAGES ]]; then
  say "installing what the user had before: $PACKAGES (log: /root/packages.log)"
  { apt-get update && apt-get install --no-install-recommends $PACKAGES; } >/root/packages.log 2>&1 ||
    { tail -n 5 /root/packages.log >&2; exit 1; }
fi

fresh_clone example
timed make example EXAMPLE_ARGS="--steps $STEPS" 2>&1 | tee /root/example.log
awk "/ loss / { loss[++n] = \$6 } END { exit !(n > 1 && loss[n] < loss[1]) }" /root/example.log ||
  { say "the loss did not fall"; exit 1; }

fresh_clone test
timed make test

fresh_clone install
say "the Install commands of the README:" && cat /root/install.sh >&2
start=$SECONDS
source /root/install.sh >/root/install.log 2>&1 || { tail -n 20 /root/install.log >&2; exit 1; }
say "the Install commands took $((SECONDS - start)) s (log: /root/install.log)"
cd "$(mktemp -d)"
python /root/snippet.py | tee /root/printed.txt
diff /root/expected.txt /root/printed.txt || { say "the snippet printed other than the README says"; exit 1; }
nvcc=$(nvcc --version 2>/dev/null | sed -n "s/.*release \([0-9.]*\).*/\1/p") || nvcc=none
say "passed on $(. /etc/os-release && echo "$PRETTY_NAME"): PyTorch $(python -c "import torch; print(torch.__version__)")," \
  "Python $(python -c "import platform; print(platform.python_version())"), GCC $(gcc -dumpfullversion)," \
  "pybind11 $(dpkg-query -W -f "\${Version}" pybind11-dev), nvcc $nvcc"
' </dev/null

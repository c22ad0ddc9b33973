#!/bin/sh
# Proves the real module in a QEMU guest: builds zsndriver.ko
# (scripts/build-module.sh), a static zsnctl and the ioctl fuzzer, a guest
# disk and an initramfs, boots the distribution kernel under TCG and runs
# the guest suite (tests/vm/suite.sh). Fails when a step fails, when the
# guest does not finish in time, or when the kernel complains in its log.
# The console log is kept in build/vm/console-RELEASE.log.
#
#   ./scripts/vm-test.sh [--kernel KERNEL] [--keep] [--bench] [--long] [--module KO] [--timeout SECONDS]
#
#   --kernel KERNEL   kernel to boot and build for: a release
#                     (6.12.122+deb12-amd64) or a series, 6.1 (the default)
#                     or 6.12, for its newest release with image and headers
#                     (scripts/kernel.sh installs them when missing)
#   --keep            keep the guest disk and initramfs (build/vm/work.*)
#   --bench           also run the benchmark section in the guest
#   --long            the stress rounds in full (the default run has a short
#                     form of each)
#   --module KO       boot with this prebuilt module instead of building one
#   --timeout SECONDS how long the guest may run (default 1200, 2400 with --bench)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
T0=$(date +%s)

KERNEL="" KEEP=0 BENCH=0 LONG=0 MODULE="" TIMEOUT=""
while [ $# -gt 0 ]; do
	case "$1" in
	--kernel) KERNEL=$2; shift ;;
	--kernel=*) KERNEL=${1#*=} ;;
	--keep) KEEP=1 ;;
	--bench) BENCH=1 ;;
	--long) LONG=1 ;;
	--module) MODULE=$2; shift ;;
	--module=*) MODULE=${1#*=} ;;
	--timeout) TIMEOUT=$2; shift ;;
	--timeout=*) TIMEOUT=${1#*=} ;;
	-h | --help) sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
	*) echo "vm-test: unknown argument $1 (see --help)" >&2; exit 2 ;;
	esac
	shift
done
[ -n "$TIMEOUT" ] || TIMEOUT=$((BENCH ? 2400 : 1200))

say() { echo "vm-test: $*"; }
die() { echo "vm-test: $*" >&2; exit 1; }

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
UPDATED=0
install_missing() {
	missing=""
	for p in "$@"; do
		dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
	done
	[ -n "$missing" ] || return 0
	say "installing$missing"
	if [ $UPDATED -eq 0 ]; then
		$SUDO apt-get update -q >/dev/null
		UPDATED=1
	fi
	# shellcheck disable=SC2086
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing >/dev/null
}

"$ROOT/scripts/setup.sh"
install_missing qemu-system-x86 busybox-static fio e2fsprogs fdisk cpio gzip kmod binutils gcc libc6-dev dmsetup
KERNEL=$("$ROOT/scripts/kernel.sh" "${KERNEL:-6.1}") || die "no kernel to boot"
VMLINUZ=/boot/vmlinuz-$KERNEL
[ -f "$VMLINUZ" ] || die "no $VMLINUZ"

OUT=$ROOT/build/vm
mkdir -p "$OUT"
WORK=$(mktemp -d "$OUT/work.XXXXXX")
mkdir -p "$WORK/files"
cleanup() { [ $KEEP -eq 1 ] || rm -rf "$WORK"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

"$ROOT/tests/vm/check-log-test.sh" >/dev/null || die "the log check does not hold its own cases"

# The module, for the kernel we boot.
if [ -n "$MODULE" ]; then
	KO=$MODULE
else
	[ -x "$ROOT/scripts/build-module.sh" ] || die "scripts/build-module.sh is missing (or use --module KO)"
	say "building the module for $KERNEL"
	"$ROOT/scripts/build-module.sh" "$KERNEL" >"$WORK/build-module.out" 2>"$WORK/build-module.log" ||
		{ tail -n 30 "$WORK/build-module.log" "$WORK/build-module.out" >&2; die "scripts/build-module.sh $KERNEL failed"; }
	KO=$(tail -n 1 "$WORK/build-module.out")
fi
[ -f "$KO" ] || die "no module at \"$KO\""
magic=$(modinfo -F vermagic "$KO" | cut -d' ' -f1)
[ "$magic" = "$KERNEL" ] || die "$KO is built for $magic, not $KERNEL"

# The agent for the guest: static, so the initramfs needs no C++ runtime.
# Without a static C++ library, the dynamic one and its libraries go in.
say "building the guest zsnctl"
GUEST=$ROOT/build-guest
if ! { cmake -S "$ROOT" -B "$GUEST" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-static >"$WORK/zsnctl.log" 2>&1 &&
	cmake --build "$GUEST" -j "$(nproc)" --target zsnctl >>"$WORK/zsnctl.log" 2>&1; }; then
	say "static zsnctl failed to build; using a dynamic one"
	GUEST=$ROOT/build-guest-dynamic
	cmake -S "$ROOT" -B "$GUEST" -DCMAKE_BUILD_TYPE=Release >>"$WORK/zsnctl.log" 2>&1 &&
		cmake --build "$GUEST" -j "$(nproc)" --target zsnctl >>"$WORK/zsnctl.log" 2>&1 ||
		{ tail -n 30 "$WORK/zsnctl.log" >&2; die "zsnctl did not build"; }
fi
gcc -static -O2 -Wall -Wextra -Werror -I"$ROOT/include" -o "$WORK/ioctl_fuzz" "$ROOT/tests/vm/ioctl_fuzz.c" ||
	die "the ioctl fuzzer did not build"

say "making the guest disk and initramfs"
"$ROOT/scripts/vm/disks.sh" "$WORK"
mv "$WORK/src.sha256" "$WORK/src.manifest" "$WORK/files/"
"$ROOT/scripts/vm/initramfs.sh" "$WORK/initramfs.cpio.gz" "$KERNEL" "$KO" "$GUEST/zsnctl" "$WORK/ioctl_fuzz" \
	"$WORK/files"

# The benchmark's 4 GiB device (vdb), sparse.
BENCH_DISK=""
if [ $BENCH -eq 1 ]; then
	truncate -s 4G "$WORK/bench.img"
	BENCH_DISK="-drive file=$WORK/bench.img,if=none,id=disk1,format=raw,discard=unmap -device virtio-blk-pci,drive=disk1"
fi

LOG=$OUT/console-$KERNEL.log
say "booting $KERNEL under TCG (timeout ${TIMEOUT} s); console in $LOG"
T1=$(date +%s)
set +e
{
	timeout -k 10 "$TIMEOUT" qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 2048 -no-reboot \
		-display none -monitor none -serial stdio -nic none \
		-kernel "$VMLINUZ" -initrd "$WORK/initramfs.cpio.gz" \
		-drive "file=$WORK/disk.img,if=none,id=disk0,format=raw,discard=unmap" \
		-device virtio-blk-pci,drive=disk0 $BENCH_DISK \
		-drive "file=$WORK/nvme.img,if=none,id=nv0,format=raw" -device nvme,drive=nv0,serial=zsn0 \
		-drive "file=$WORK/dm.img,if=none,id=dm0,format=raw" -device virtio-blk-pci,drive=dm0,serial=zsndm \
		-append "console=ttyS0 loglevel=5 printk.time=1 panic=-1 oops=panic softlockup_panic=1 hung_task_panic=1 zsn.bench=$BENCH zsn.long=$LONG" \
		</dev/null
	echo $? >"$WORK/qemu.rc"
} 2>&1 | tr -d '\r' | tee "$LOG"
set -e
T2=$(date +%s)
QRC=$(cat "$WORK/qemu.rc")

fail=""
[ "$QRC" -eq 0 ] || fail="$fail qemu-exit-$QRC"
[ "$QRC" -ne 124 ] || say "the guest did not finish in $TIMEOUT s"
grep -q '^VM-SUITE: PASS$' "$LOG" || fail="$fail suite"
if ! "$ROOT/scripts/vm/check-log.sh" "$LOG" >"$OUT/complaints-$KERNEL.txt"; then
	fail="$fail kernel-log"
fi

echo
echo "==== vm-test summary ($KERNEL, module $(basename "$KO"))"
grep '^STEP ' "$LOG" || echo "(no steps ran)"
grep '^BENCH ' "$LOG" || true
if [ -s "$OUT/complaints-$KERNEL.txt" ]; then
	echo "---- kernel complaints (line: text) in $LOG"
	head -n 60 "$OUT/complaints-$KERNEL.txt"
fi
say "wall time $(($(date +%s) - T0)) s (guest $((T2 - T1)) s)"
[ $KEEP -eq 0 ] || say "kept the guest disk and initramfs in $WORK"
if [ -n "$fail" ]; then
	say "FAIL:$fail"
	exit 1
fi
say "PASS"

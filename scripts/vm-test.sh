#!/bin/sh
# Proves the real module in a QEMU guest: builds zsndriver.ko
# (scripts/build-module.sh), a static zsnctl and the ioctl fuzzer, a guest
# disk and an initramfs, boots the distribution kernel under TCG and runs
# the guest suite (tests/vm/suite.sh). Fails when a step fails, when the
# guest does not finish in time, or when the kernel complains in its log.
# The console log is kept in build/vm/console-RELEASE.log (build/vm-debug/
# on the debug kernel). Then the power-loss run: a guest killed hard in the
# middle of a session under load, booted again on the same disk
# (tests/vm/powercut.sh); its consoles are build/vm/powercut-RELEASE-1.log and
# powercut-RELEASE-2.log.
#
#   ./scripts/vm-test.sh [--kernel KERNEL | --debug-kernel] [--keep] [--bench] [--long] [--module KO]
#                        [--timeout SECONDS] [--no-powercut] [--no-preempt]
#                        [--preempt-only]
#
#   --kernel KERNEL   kernel to boot and build for: a release
#                     (6.12.122+deb12-amd64) or a series, 6.1 (the default),
#                     6.12 or 6.1-rt (Debian's PREEMPT_RT flavour), for its
#                     newest release with image and headers
#                     (scripts/kernel.sh installs them when missing)
#   --debug-kernel    boot the debug kernel (lockdep, atomic-sleep checks,
#                     KASAN, kmemleak, debug objects) that
#                     scripts/vm/debug-kernel.sh builds from Debian's
#                     linux-source-6.1, cached in build/debug-kernel
#   --no-powercut     leave out the power-loss run
#   --no-preempt      leave out the preempt=full boot
#   --preempt-only    only the preempt=full boot
#   --keep            keep the guest disk and initramfs (build/vm/work.*)
#   --bench           also run the benchmark section in the guest
#   --long            the stress rounds in full (the default run has a short
#                     form of each)
#   --module KO       boot with this prebuilt module instead of building one
#   --timeout SECONDS how long the guest may run (default 1200, 2400 with
#                     --bench; three times as long on the debug kernel)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
T0=$(date +%s)

KERNEL="" KEEP=0 BENCH=0 LONG=0 MODULE="" TIMEOUT="" DEBUG=0 POWERCUT=1 PREEMPT=1 MAIN=1
while [ $# -gt 0 ]; do
	case "$1" in
	--kernel) KERNEL=$2; shift ;;
	--kernel=*) KERNEL=${1#*=} ;;
	--debug-kernel) DEBUG=1 ;;
	--no-powercut) POWERCUT=0 ;;
	--no-preempt) PREEMPT=0 ;;
	--preempt-only) MAIN=0 POWERCUT=0 ;;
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
[ -n "$TIMEOUT" ] || TIMEOUT=$(((BENCH ? 2400 : 1200) * (DEBUG ? 3 : 1)))
[ $DEBUG -eq 0 ] || [ -z "$KERNEL" ] || { echo "vm-test: --debug-kernel and --kernel exclude each other" >&2; exit 2; }

say() { echo "vm-test: $*"; }
die() { echo "vm-test: $*" >&2; exit 1; }

# install_missing and the other host helpers.
. "$ROOT/scripts/vm/host.sh"

"$ROOT/scripts/setup.sh"
install_missing qemu-system-x86 busybox-static fio e2fsprogs fdisk cpio gzip kmod binutils gcc libc6-dev dmsetup
JOBS=$(nproc)
[ "$JOBS" -le 8 ] || JOBS=8
MODROOT="" TREE=""
if [ $DEBUG -eq 1 ]; then
	say "the debug kernel (scripts/vm/debug-kernel.sh -j$JOBS)"
	TREE=$("$ROOT/scripts/vm/debug-kernel.sh" -j "$JOBS" | tail -n 1)
	[ -d "$TREE" ] || die "scripts/vm/debug-kernel.sh made no kernel tree"
	KERNEL=$(cat "$TREE/include/config/kernel.release")
	VMLINUZ=$TREE/arch/x86/boot/bzImage
	MODROOT=$(dirname "$TREE")/mods
else
	KERNEL=$("$ROOT/scripts/kernel.sh" "${KERNEL:-6.1}") || die "no kernel to boot"
	VMLINUZ=/boot/vmlinuz-$KERNEL
fi
[ -f "$VMLINUZ" ] || die "no $VMLINUZ"

# The debug kernel's results apart, so that both kinds of run can be kept.
OUT=$ROOT/build/vm
[ $DEBUG -eq 0 ] || OUT=$ROOT/build/vm-debug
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
	"$ROOT/scripts/build-module.sh" "${TREE:-$KERNEL}" >"$WORK/build-module.out" 2>"$WORK/build-module.log" ||
		{ tail -n 30 "$WORK/build-module.log" "$WORK/build-module.out" >&2; die "scripts/build-module.sh ${TREE:-$KERNEL} failed"; }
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
gcc -static -O2 -Wall -Wextra -Werror -I"$ROOT/include" -o "$WORK/zsn_start" "$ROOT/tests/vm/zsn_start.c" ||
	die "the raw start helper did not build"
gcc -static -O2 -Wall -Wextra -Werror -I"$ROOT/include" -o "$WORK/start_race" "$ROOT/tests/vm/start_race.c" -lpthread ||
	die "the slow-worker agent did not build"

say "making the guest disk and initramfs"
"$ROOT/scripts/vm/disks.sh" "$WORK"
mv "$WORK/src.sha256" "$WORK/src.manifest" "$WORK/files/"
# The zoned disk (null_blk) is loaded with its parameters by the suite.
EXTRA_MODULES=null_blk EXTRA_TOOLS="zsn_start=$WORK/zsn_start start_race=$WORK/start_race" \
	"$ROOT/scripts/vm/initramfs.sh" "$WORK/initramfs.cpio.gz" "$KERNEL" "$KO" "$GUEST/zsnctl" "$WORK/ioctl_fuzz" \
	"$WORK/files" "$MODROOT"

# The restore step's spare disk: empty, a little larger than the source.
rm -f "$WORK/rst.img"
truncate -s 260M "$WORK/rst.img"

# The benchmark's 4 GiB device (vdb), sparse.
BENCH_DISK=""
if [ $BENCH -eq 1 ]; then
	truncate -s 4G "$WORK/bench.img"
	BENCH_DISK="-drive file=$WORK/bench.img,if=none,id=disk1,format=raw,discard=unmap -device virtio-blk-pci,drive=disk1"
fi

# The debug kernel runs several times slower: the suite's step limits grow
# with it.
KERNEL_ARGS=""
[ $DEBUG -eq 0 ] || KERNEL_ARGS="zsn.slow=4"

# boot_guest CONSOLE APPEND DRIVE_OPTION...: boots the guest with these
# disks and kernel parameters; its console goes to CONSOLE (carriage
# returns dropped) and QEMU's exit status to $WORK/qemu.rc. With
# CUT_MARK set, the console is watched and QEMU killed (SIGKILL) as soon as
# that line appears: a power cut.
CUT_MARK=""
boot_guest() {
	console=$1 append=$2
	shift 2
	rm -f "$WORK/qemu.pid" "$WORK/console.raw"
	timeout -k 10 "$TIMEOUT" qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 2048 -no-reboot \
		-display none -monitor none -serial "file:$WORK/console.raw" -nic none -pidfile "$WORK/qemu.pid" \
		-kernel "$VMLINUZ" -initrd "$WORK/initramfs.cpio.gz" "$@" \
		-append "console=ttyS0 loglevel=5 printk.time=1 panic=-1 oops=panic softlockup_panic=1 hung_task_panic=1 $KERNEL_ARGS $append" \
		</dev/null >"$WORK/qemu.out" 2>&1 &
	qpid=$!
	shown=0
	while kill -0 $qpid 2>/dev/null; do
		sleep 1
		[ -f "$WORK/console.raw" ] || continue
		# The console as it comes, to the terminal.
		n=$(wc -l <"$WORK/console.raw")
		[ "$n" -le "$shown" ] || { sed -n "$((shown + 1)),${n}p" "$WORK/console.raw" | tr -d '\r'; shown=$n; }
		if [ -n "$CUT_MARK" ] && grep -q "^$CUT_MARK" "$WORK/console.raw"; then
			kill -KILL "$(cat "$WORK/qemu.pid")" 2>/dev/null || true
			say "power cut: QEMU killed at \"$CUT_MARK\""
			break
		fi
	done
	set +e
	wait $qpid
	echo $? >"$WORK/qemu.rc"
	set -e
	tr -d '\r' <"$WORK/console.raw" >"$console"
	sed -n "$((shown + 1)),\$p" "$console"
	cat "$WORK/qemu.out"
}

# boot_suite CONSOLE APPEND DRIVE_OPTION...: boot_guest, and once more when
# the guest's kernel died in its own boot, before the suite's init printed
# its first line: no module of ours is loaded then and nothing has touched
# the disks. (Under TCG, 6.12 has been seen to trap on a text-patching int3
# in its idle loop at boot.) The first console is kept beside the second.
boot_suite() {
	boot_guest "$@"
	grep -q 'VM-INIT' "$1" && return 0
	cp "$1" "$1.first-boot"
	say "the guest's kernel failed before the suite's init began (console kept in $1.first-boot): booting again"
	boot_guest "$@"
}

LOG=$OUT/console-$KERNEL.log
fail=""
T1=$(date +%s)
if [ $MAIN -eq 1 ]; then
say "booting $KERNEL under TCG (timeout ${TIMEOUT} s); console in $LOG"
boot_suite "$LOG" "zsn.bench=$BENCH zsn.long=$LONG" \
	-drive "file=$WORK/disk.img,if=none,id=disk0,format=raw,discard=unmap" \
	-device virtio-blk-pci,drive=disk0 $BENCH_DISK \
	-drive "file=$WORK/nvme.img,if=none,id=nv0,format=raw" -device nvme,drive=nv0,serial=zsn0 \
	-drive "file=$WORK/dm.img,if=none,id=dm0,format=raw" -device virtio-blk-pci,drive=dm0,serial=zsndm \
	-drive "file=$WORK/flt.img,if=none,id=flt0,format=raw" -device virtio-blk-pci,drive=flt0,serial=zsnflt \
	-drive "file=$WORK/rst.img,if=none,id=rst0,format=raw" -device virtio-blk-pci,drive=rst0,serial=zsnrst \
	-drive "file=$WORK/gone.img,if=none,id=gone0,format=raw" -device virtio-blk-pci,drive=gone0,serial=zsngone
QRC=$(cat "$WORK/qemu.rc")
[ "$QRC" -eq 0 ] || fail="$fail qemu-exit-$QRC"
[ "$QRC" -ne 124 ] || say "the guest did not finish in $TIMEOUT s"
grep -q '^VM-SUITE: PASS$' "$LOG" || fail="$fail suite"
if ! "$ROOT/scripts/vm/check-log.sh" "$LOG" >"$OUT/complaints-$KERNEL.txt"; then
	fail="$fail kernel-log"
fi
else
	: >"$OUT/complaints-$KERNEL.txt"
fi
T2=$(date +%s)

# Full preemption: a short boot of its own, on its own disk. An RT kernel
# preempts anywhere already.
PL_LOGS=""
if [ $PREEMPT -eq 1 ]; then
	PRE_LOG=$OUT/preempt-$KERNEL.log
	pre_args="zsn.mode=preempt preempt=full"
	case $KERNEL in *-rt-*) pre_args="zsn.mode=preempt" ;; esac
	say "full-preemption boot: console in $PRE_LOG"
	boot_suite "$PRE_LOG" "$pre_args" \
		-drive "file=$WORK/pre.img,if=none,id=pre0,format=raw,discard=unmap" -device virtio-blk-pci,drive=pre0,serial=zsnpre
	QRCP=$(cat "$WORK/qemu.rc")
	[ "$QRCP" -eq 0 ] || fail="$fail preempt-qemu-exit-$QRCP"
	grep -q '^VM-SUITE: PASS$' "$PRE_LOG" || fail="$fail preempt"
	PL_LOGS="$PRE_LOG"
	"$ROOT/scripts/vm/check-log.sh" "$PRE_LOG" >>"$OUT/complaints-$KERNEL.txt" || fail="$fail kernel-log-preempt"
fi

# Power loss: the first boot is killed at its mark, the second one boots
# on what the first left on the disk.
if [ $POWERCUT -eq 1 ]; then
	PL_DISK="-drive file=$WORK/pl.img,if=none,id=pl0,format=raw -device virtio-blk-pci,drive=pl0,serial=zsnpl"
	say "power-loss run: console in $OUT/powercut-$KERNEL-1.log, then $OUT/powercut-$KERNEL-2.log"
	CUT_MARK="VM-POWERCUT: now"
	# shellcheck disable=SC2086
	boot_suite "$OUT/powercut-$KERNEL-1.log" "zsn.mode=powercut" $PL_DISK
	CUT_MARK=""
	grep -q "^VM-POWERCUT: now" "$OUT/powercut-$KERNEL-1.log" || fail="$fail powercut-1"
	# shellcheck disable=SC2086
	boot_suite "$OUT/powercut-$KERNEL-2.log" "zsn.mode=powercut-after" $PL_DISK
	QRC2=$(cat "$WORK/qemu.rc")
	[ "$QRC2" -eq 0 ] || fail="$fail powercut-2-qemu-exit-$QRC2"
	grep -q '^VM-SUITE: PASS$' "$OUT/powercut-$KERNEL-2.log" || fail="$fail powercut-2"
	for l in "$OUT/powercut-$KERNEL-1.log" "$OUT/powercut-$KERNEL-2.log"; do
		PL_LOGS="$PL_LOGS $l"
		"$ROOT/scripts/vm/check-log.sh" "$l" >>"$OUT/complaints-$KERNEL.txt" || fail="$fail kernel-log-$(basename "$l" .log)"
	done
fi
T3=$(date +%s)

echo
echo "==== vm-test summary ($KERNEL, module $(basename "$KO"))"
grep '^STEP ' "$LOG" 2>/dev/null || echo "(no steps ran)"
for l in $PL_LOGS; do
	grep '^STEP \|^VM-POWERCUT' "$l" | sed "s/^/$(basename "$l" .log): /"
done
grep '^BENCH ' "$LOG" || true
if [ -s "$OUT/complaints-$KERNEL.txt" ]; then
	echo "---- kernel complaints (line: text) in $LOG"
	head -n 60 "$OUT/complaints-$KERNEL.txt"
fi
say "wall time $(($(date +%s) - T0)) s (guest $((T2 - T1)) s, power-loss boots $((T3 - T2)) s)"
[ $KEEP -eq 0 ] || say "kept the guest disk and initramfs in $WORK"
if [ -n "$fail" ]; then
	say "FAIL:$fail"
	exit 1
fi
say "PASS"

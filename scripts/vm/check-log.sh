#!/bin/sh
# Scans a guest console log for kernel complaints. Prints each offending
# line with its line number and exits 1 when there is one, 0 otherwise.
# Only kernel lines count (they start with a printk timestamp; the guest
# boots with printk.time=1): what the suite's tools print, e2fsck's
# "WARNING: Filesystem still has errors" say, is the suite's to judge.
# The taint notices of an unsigned out-of-tree module are expected. The
# debug kernel's checkers (lockdep, KASAN, kmemleak, debug objects,
# atomic-sleep checks) report through these lines too: every report fails.
# So does a request the driver failed, and an I/O error on a disk no step
# faults on purpose.
#
#   check-log.sh LOG
set -eu
LOG=$1
# Case matters: "WARNING:" is the kernel's, "warning:" a tool's.
COMPLAINTS='WARNING:|BUG:|kernel BUG|Oops|general protection fault|sleeping function called from invalid context|possible circular locking|possible recursive locking|hung task|blocked for more than [0-9]+ seconds|list_add corruption|list_del corruption|refcount_t:|soft lockup|hard LOCKUP|Kernel panic|Call Trace:|UBSAN:|KASAN:|detected stalls|Unable to handle kernel|invalid opcode:|double fault:|stack-protector|segfault at|scheduling while atomic|bad page state|Bad page|unreferenced object|BUG [a-z]|ODEBUG:|suspected memory leak|kmemleak: .*(disabled|[Cc]annot)|lockdep is turned off|turning off the locking correctness validator|trying to register non-static key|inconsistent lock state|irq lock inversion|suspicious RCU usage|DEBUG_LOCKS_WARN_ON'
# A request the driver failed, and I/O errors on the disks no step faults on
# purpose (vda, nvme0n1): a disk the driver lost the way out of.
COMPLAINTS="$COMPLAINTS|no exit known for device|request failed|I/O error, dev (vda|nvme0n1)|Buffer I/O error on dev (vda|nvme0n1)|EXT4-fs error \\(device (vda|nvme0n1)|Aborting journal on device (vda|nvme0n1)"
EXPECTED='loading out-of-tree module taints kernel|module verification failed: signature and/or required key missing - tainting kernel'
KERNEL_LINE='^\[ *[0-9]+\.[0-9]+\] '
# The guest powers off without unmounting: what its disks fail after
# "reboot: Power down" is the power going, not the driver.
IO_AFTER_POWER_DOWN='I/O error, dev (vda|nvme0n1)|Buffer I/O error on dev (vda|nvme0n1)'
down=$(grep -nE "${KERNEL_LINE}reboot: Power down" "$LOG" | head -n 1 | cut -d: -f1)
found=$(grep -nE "$KERNEL_LINE" "$LOG" | grep -E "^[0-9]+:\[[^]]*\] .*($COMPLAINTS)" | grep -vE "$EXPECTED" |
	awk -F: -v down="${down:-0}" -v late="$IO_AFTER_POWER_DOWN" '!(down > 0 && $1 > down && $0 ~ late)' || true)
if [ -n "$found" ]; then
	printf '%s\n' "$found"
	exit 1
fi
exit 0

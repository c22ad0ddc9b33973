#!/bin/sh
# Cases for scripts/vm/check-log.sh: lines a 6.1 kernel prints when
# something is wrong must fail the run, lines of a sound run must not.
# Run by vm-test.sh before it boots anything; also runs by itself.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CHECK=$ROOT/scripts/vm/check-log.sh
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT

# verdict|line  (1: a complaint, 0: fine)
cases() {
	cat <<'EOT'
1|[   12.345678] WARNING: CPU: 1 PID: 230 at block/blk-core.c:701 submit_bio_noacct+0x1a/0x3c0
1|[   12.345678] BUG: unable to handle page fault for address: ffffc90000abc000
1|[    3.000001] BUG: sleeping function called from invalid context at kernel/locking/mutex.c:580
1|[    3.000001] BUG: scheduling while atomic: zsnworker/312/0x00000002
1|[    5.1] kernel BUG at mm/slub.c:435!
1|[    5.1] Oops: 0000 [#1] PREEMPT SMP NOPTI
1|[    5.1] general protection fault, probably for non-canonical address 0xdead000000000100: 0000 [#1] SMP NOPTI
1|[    5.1] WARNING: possible circular locking dependency detected
1|[  250.0] INFO: task zsnctl:301 blocked for more than 120 seconds.
1|[  250.0] Kernel panic - not syncing: hung_task: blocked tasks
1|[    9.9] list_add corruption. prev->next should be next (ffff888003c1e010), but was 0000000000000000.
1|[    9.9] list_del corruption, ffff888003c1e010->next is LIST_POISON1 (dead000000000100)
1|[    9.9] refcount_t: underflow; use-after-free.
1|[   40.0] watchdog: BUG: soft lockup - CPU#0 stuck for 26s! [zsnworker:400]
1|[   40.0] Call Trace:
1|[   40.0] rcu: INFO: rcu_preempt detected stalls on CPUs/tasks:
1|[   40.0] zsnctl[215]: segfault at 0 ip 0000000000401234 sp 00007ffc error 4 in zsnctl[401000+1000]
1|[   40.0] BUG kmalloc-64 (Tainted: G           OE     ): Poison overwritten
1|[   40.0] UBSAN: shift-out-of-bounds in drivers/block/zsn.c:10:5
1|[   61.0] BUG: KASAN: slab-use-after-free in bio_endIO+0x2c/0x60 [zsndriver]
1|[   61.0] WARNING: possible recursive locking detected
1|[   61.0] WARNING: inconsistent lock state
1|[   61.0] WARNING: suspicious RCU usage
1|[   61.0] ODEBUG: free active (active state 0) object: ffff8880043a1e28 object type: timer_list hint: 0x0
1|[   61.0] kmemleak: 3 new suspected memory leaks (see /sys/kernel/debug/kmemleak)
1|[   61.0] kmemleak: Kernel memory leak detector disabled
1|[   61.0] INFO: lockdep is turned off.
1|[   61.0] INFO: trying to register non-static key.
1|[   61.0] turning off the locking correctness validator.
1|[   70.1] zsn: ERROR: no exit known for device (254,0), request failed
1|[   70.1] I/O error, dev vda, sector 4196352 op 0x1:(WRITE) flags 0x800 phys_seg 1 prio class 2
1|[   70.1] Buffer I/O error on dev vda1, logical block 524288, lost async page write
1|[   70.1] EXT4-fs error (device vda1): ext4_journal_check_start:83: comm fio: Detected aborted journal
1|[   70.1] Aborting journal on device vda1-8.
1|[   70.1] I/O error, dev nvme0n1, sector 2048 op 0x0:(READ) flags 0x0 phys_seg 1 prio class 2
0|[   70.1] I/O error, dev dm-1, sector 2048 op 0x0:(READ) flags 0x0 phys_seg 1 prio class 2
0|[   70.1] EXT4-fs error (device dm-2): ext4_find_entry:1615: inode #2: comm ls: reading directory lblock 0
0|[    0.5] kmemleak: Kernel memory leak detector initialized (mem pool available: 15732)
0|[    0.5] kmemleak: Automatic memory scanning thread started
0|[    4.100000] zsndriver: loading out-of-tree module taints kernel.
0|[    4.100000] zsndriver: module verification failed: signature and/or required key missing - tainting kernel
0|[    4.2] zsndriver: ERROR: ioctl command not found.
0|[    4.2] zsndriver: INFO: denying open on pid: 250, comm: mount
0|[    4.2] EXT4-fs (vda1): mounted filesystem with ordered data mode. Quota mode: none.
0|[    4.2] EXT4-fs warning (device vda1): ext4_multi_mount_protect: MMP interval 42 higher than expected
0|STEP snapshot: ok (31 s)
0|STEP snapshot-device: FAIL (2 s) mount /dev/zsn1: Permission denied
0|zsnctl: warning: the backing filesystem is nearly full
0|  e2fsck -fn /mnt/store/x.img: zsnsrc: ********** WARNING: Filesystem still has errors **********
0|VM-INIT: kernel 6.1.0-59-amd64, 2 cpus, 2030000 kB
0|GET_CHANGED_RECORDS_V2  random   returned after unblock: 0
EOT
}

bad=0
n=0
while IFS='|' read -r want line; do
	n=$((n + 1))
	printf '%s\n' "$line" >"$tmp"
	if "$CHECK" "$tmp" >/dev/null; then got=0; else got=1; fi
	if [ "$got" != "$want" ]; then
		echo "check-log: expected $want, got $got for: $line" >&2
		bad=1
	fi
done <<EOT
$(cases)
EOT

# A whole log: the complaint is found among fine lines, with its number.
{
	echo "VM-INIT: kernel 6.1"
	echo "[    4.1] zsndriver: loading out-of-tree module taints kernel."
	echo "[    9.9] refcount_t: saturated; leaking memory."
	echo "VM-SUITE: PASS"
} >"$tmp"
out=$("$CHECK" "$tmp" || true)
[ "$out" = "3:[    9.9] refcount_t: saturated; leaking memory." ] || {
	echo "check-log: wrong report for a whole log: $out" >&2
	bad=1
}
[ $bad -eq 0 ] && echo "check-log: all cases as expected"
exit $bad

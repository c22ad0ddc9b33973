# A kernel that preempts anywhere: 6.1 or 6.12 booted with preempt=full, or
# Debian's PREEMPT_RT kernel (zsn.mode=preempt). On the disk with serial
# zsnpre (partition 1 the source, ext4; 2 the store). Sourced by suite.sh,
# whose helpers and steps it uses.
#
# Where requests are routed by the disk's table (6.1), a submitter can be
# preempted between its two reads of the table, so a multi-queue disk's own
# table can never go back safely: the driver says so at load, the disk
# keeps the driver's copy after its last session and its requests pass
# through, unload names it (exit 9) and the module stays; a restarted
# daemon starts sessions again. Where the device's flag routes (6.12), the
# table goes back and the module comes out. Either way the disk works.

pre_disk() {
	base=$(disk_by_serial zsnpre) || die "no virtio disk with serial zsnpre"
	wait_for 20 test -b /dev/${base}2 || die "no /dev/${base}2: $(cat /proc/partitions | tr '\n' ' ')"
	echo $base
}

# The block layer reads the device's flag first from 6.4 on.
routes_by_table() {
	case $REL in
	6.1.*) return 0 ;;
	*) return 1 ;;
	esac
}

s_pre_mount() {
	base=$(pre_disk)
	mount -t ext4 /dev/${base}1 $SRC || die "mount ${base}1"
	mount -t ext4 /dev/${base}2 $STORE || die "mount ${base}2"
	mkdir -p $STORE/state /var/lib/zsnctl
	mount --bind $STORE/state /var/lib/zsnctl || die "bind mount of the state directory"
}

s_preempt() {
	base=$(pre_disk)
	if ! dmesg | grep -q 'Dynamic Preempt: full' && ! uname -v | grep -q PREEMPT_RT; then
		die "this kernel does not preempt anywhere: $(uname -v); $(dmesg | grep -i 'preempt' | head -n 1)"
	fi
	note "$(uname -v | grep -o 'PREEMPT[_A-Z]*' | head -n 1) $(dmesg | grep -o 'Dynamic Preempt: [a-z]*' | head -n 1)"
	notice="this kernel preempts anywhere and routes requests by the disk's table"
	if routes_by_table; then
		dmesg | grep -q "$notice" || die "the module did not say at load that tables cannot go back here"
	else
		! dmesg | grep -q "$notice" || die "the module says tables cannot go back on a kernel that routes by flag"
	fi
	mkdir -p $SRC/fio2
	D=$SRC fio --eta=never --output=$ST/pre-load.out $ZSN/load.fio &
	fpid=$!
	start_session ${base}1 pre1
	sleep 2
	stop_session pre1
	start_session ${base}1 pre1b --no-tracking
	stop_session pre1b
	kill $fpid 2>/dev/null
	wait $fpid || true
	rm -f $SRC/fio2/load.*
	disks_work "after the sessions"
	rc=0
	zc unload >$ST/unload.out 2>&1 || rc=$?
	sed 's/^/  /' $ST/unload.out
	if routes_by_table; then
		[ $rc -eq 9 ] || die "zsnctl unload exited $rc, not 9 (a disk keeps the table)"
		grep -q "disk $base (" $ST/unload.out || die "zsnctl unload does not name $base"
	else
		[ $rc -eq 0 ] || die "zsnctl unload exited $rc: $(tr '\n' ' ' <$ST/unload.out)"
	fi
	disks_work "after the unload"
	stop_daemon
	if routes_by_table; then
		! rmmod zsndriver 2>$ST/err || die "rmmod went through while $base keeps the driver's table"
		note "rmmod: $(cat $ST/err)"
	else
		unload_driver
		load_driver open
	fi
	disks_work "after rmmod"
	# A new daemon finds the driver ready for sessions, on that disk too.
	start_daemon
	start_session ${base}1 pre2
	source_reads_back pre-during "during a session on the re-armed driver"
	stop_session pre2
	rm -f $SRC/pre-during
	disks_work "after the last session"
}

step modules s_modules
step pre-mount s_pre_mount modules
step load s_load pre-mount
step daemon s_daemon load
step --limit 600 preempt s_preempt daemon
step kmemleak s_kmemleak

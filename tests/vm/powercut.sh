# Power loss, over two boots on one disk (serial zsnpl: partition 1 the
# source, ext4 with data/f1? and data/small of the source; 2 the store,
# with the daemon's state; 3 raw, where fio's verify state is kept across
# the cut). Sourced by suite.sh, whose helpers and steps it uses; the
# kernel command line's zsn.mode says which boot this is.
#
# powercut: a session with change tracking on the source while fio
# writes (O_SYNC, with checksums), a load writes and reads, and a backup
# reads the snapshot; when fio's trigger fires it saves its verify state,
# which goes to partition 3, and the console says "VM-POWERCUT: now": the
# host kills the machine there and then.
#
# powercut-after: nothing of the driver is left; the journals replay and
# both filesystems are clean; every write fio had seen complete is there,
# the files nobody wrote are as recorded; a new session starts and backs up.

pl_disk() {
	base=$(disk_by_serial zsnpl) || die "no virtio disk with serial zsnpl"
	wait_for 20 test -b /dev/${base}3 || die "no /dev/${base}3: $(cat /proc/partitions | tr '\n' ' ')"
	echo $base
}

s_pl_mount() {
	base=$(pl_disk)
	mount -t ext4 /dev/${base}1 $SRC || die "mount ${base}1"
	mount -t ext4 /dev/${base}2 $STORE || die "mount ${base}2"
	# The daemon's state on the store, as a service keeps it on disk: the
	# journals live through the cut.
	mkdir -p $STORE/state /var/lib/zsnctl
	mount --bind $STORE/state /var/lib/zsnctl || die "bind mount of the state directory"
}

s_cut() {
	base=$(pl_disk)
	mkdir -p $SRC/fio2 $ST/pl
	sync
	# The base of the incremental the next boot takes across the cut.
	zjson $ST/plbase.json backup full ${base}1 $STORE/plbase.img --force
	sync
	start_session ${base}1 cut
	id=$(cat $ST/id.cut)
	D=$SRC fio --eta=never --output=$ST/load.out $ZSN/load.fio &
	zc backup full ${base}1 $ST/cut.img --session "$id" >$ST/cut-backup.out 2>&1 &
	cat >$ST/cut.sh <<EOT
cd $ST/pl && tar cf - *.state | dd of=/dev/${base}3 bs=64k conv=fsync 2>/dev/null
echo "VM-POWERCUT: now" >/dev/console
sleep 1000
EOT
	note "zsn$id under load; the cut comes 20 s into fio's durable writes"
	cd $ST/pl
	D=$SRC fio --eta=never --output=$ST/durable.out --trigger-timeout=20 --trigger="sh $ST/cut.sh" \
		$ZSN/powercut.fio
	die "fio ended without its trigger: $(grep -E 'err=|error' $ST/durable.out | head -n 3 | tr '\n' ' ')"
}

s_after_cut() {
	! grep -q '^zsndriver ' /proc/modules || die "zsndriver is loaded before anyone loaded it"
	! grep -qE ' (zsndriver|clone)$' /proc/devices || die "the driver's majors are registered: $(grep -E ' (zsndriver|clone)$' /proc/devices | tr '\n' ' ')"
	no_snapshot_devices
	base=$(pl_disk)
	# Mounting replays each journal; then the filesystem must be clean.
	for p in 1 2; do
		mount -t ext4 /dev/${base}$p /mnt/img || die "mount ${base}$p after the cut"
		umount /mnt/img
		fsck_clean /dev/${base}$p
	done
	s_pl_mount
	mkdir -p $ST/pl
	(cd $ST/pl && tar xf /dev/${base}3) || die "no verify state on ${base}3"
	(cd $ST/pl && D=$SRC fio --eta=never --verify_only --verify_state_load=1 --output=$ST/verify.out \
		$ZSN/powercut.fio) ||
		die "writes fio saw complete are not all there: $(grep -E 'verify|err=|bad' $ST/verify.out | head -n 5 | tr '\n' ' ')"
	read=$(sed -n 's/.*read: IOPS=[^(]*([^)]*)(\([^/]*\)\/.*/\1/p' $ST/verify.out | head -n 1)
	[ -n "$read" ] && [ "$read" != 0B ] || die "fio verified nothing: $(grep -E 'read:' $ST/verify.out | tr '\n' ' ')"
	note "fio verify with the saved state: $read written before the cut, every block as written"
	grep -E '  \./data/(f1.|small/.*)$' $ZSN/src.sha256 >$ST/pl.sha256
	(cd $SRC && sha256sum -c $ST/pl.sha256) >$ST/sums.out 2>&1 ||
		die "files nobody wrote changed: $(grep -v ': OK$' $ST/sums.out | head -n 5 | tr '\n' ' ')"
	note "$(wc -l <$ST/pl.sha256) files nobody wrote: as recorded"
	# The backing file of the session the cut ended is still on the store,
	# and the daemon leaves it there: it would fill the store.
	left=$(ls $STORE/state/backing 2>/dev/null | tr '\n' ' ')
	if [ -n "$left" ]; then
		note "left on the store by the cut session, removed here: $left"
		rm -f $STORE/state/backing/*
	fi
}

# The cut broke change tracking: the incremental onto the image taken
# before it reads the whole snapshot, writes only the chunks that differ,
# and gives the image a full backup of the same snapshot gives.
s_after_verified() {
	base=$(pl_disk)
	nums=$(cat /sys/class/block/${base}1/dev)
	[ -f $STORE/plbase.img.zsnmeta ] || die "no base image from before the cut"
	journal_broken $nums || die "the journal of ${base}1 shows no break after the cut: $(tr -d '\n' <$ST/status.json)"
	note "journal of ${base}1: $(sed 's/.*"reason": "\([^"]*\)".*/\1/' $ST/journal.$nums)"
	start_session ${base}1 verified
	id=$(cat $ST/id.verified)
	# The store holds the base; the images of the new snapshot go to $ST.
	zjson $ST/vfull.json backup full ${base}1 $ST/vfull.img --session "$id"
	zjson $ST/vincr.json backup incremental ${base}1 $ST/vincr.img --base $STORE/plbase.img --session "$id"
	[ "$(jget mode $ST/vincr.json)" = verified ] || die "the incremental across the cut is not verified: $(tr -d '\n' <$ST/vincr.json)"
	read=$(jget read_bytes $ST/vincr.json) wrote=$(jget written_bytes $ST/vincr.json) size=$(jget bytes $ST/vincr.json)
	[ "$read" = "$size" ] || die "the verified incremental read $read of $size bytes"
	[ "$wrote" -gt 0 ] && [ "$wrote" -lt "$size" ] || die "the verified incremental wrote $wrote of $size bytes"
	cmp $ST/vfull.img $ST/vincr.img || die "the verified incremental differs from the full image of its snapshot"
	zc verify $ST/vincr.img >$ST/vincr-verify.out 2>&1 || die "verify vincr.img: $(tr '\n' ' ' <$ST/vincr-verify.out)"
	note "verified incremental: read $read bytes, wrote $wrote ($(jget reason $ST/vincr.json))"
	stop_session verified
	rm -f $STORE/plbase.img* $ST/vfull.img* $ST/vincr.img*
}

s_after_session() {
	base=$(pl_disk)
	zc list >$ST/list.out
	grep -q '^no sessions' $ST/list.out || die "sessions after the cut: $(tr '\n' ' ' <$ST/list.out)"
	start_session ${base}1 again
	id=$(cat $ST/id.again)
	zjson $ST/again.json backup full ${base}1 $ST/again.img --session "$id"
	backup_figures $ST/again.json
	stop_session again
	fsck_clean $ST/again.img
	zc_unload "after the cut"
	stop_daemon
	unload_driver
	disks_work "after the unload"
}

case "$MODE" in
powercut)
	step modules s_modules
	step pl-mount s_pl_mount modules
	step load s_load pl-mount
	step daemon s_daemon load
	step --limit 600 cut s_cut daemon
	;;
powercut-after)
	step modules s_modules
	step after-cut s_after_cut modules
	step load s_load after-cut
	step daemon s_daemon load
	step after-verified s_after_verified daemon
	step after-session s_after_session daemon
	step kmemleak s_kmemleak
	;;
*)
	echo "STEP mode: FAIL unknown zsn.mode $MODE"
	FAILED="$FAILED mode"
	;;
esac

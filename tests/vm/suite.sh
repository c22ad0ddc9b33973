#!/bin/sh
# The guest suite: the real module under a real kernel, driven by zsnctl.
# Each step prints "STEP <name>: ok" or "STEP <name>: FAIL <why>"; the last
# line is "VM-SUITE: PASS" or "VM-SUITE: FAIL <steps>". A step that needs an
# earlier one that failed is reported failed without running.
#
# Disks: vda1 is the source (ext4, filled on the host; src.sha256 and
# src.manifest describe it), vda2 holds the daemon's state, the backing
# files and the images.
set -u
ZSN=/etc/zsn
ST=/tmp/zsn
SRC=/mnt/src
STORE=/mnt/store
REL=$(cat $ZSN/release)
mkdir -p $ST $SRC $STORE /mnt/snap /mnt/img /mnt/ram
# The commands find the daemon where the service puts it, on their own.
unset ZSNCTL_SOCKET
PASSED=""
FAILED=""
# --long: the stress rounds in full.
LONG=0
grep -qw 'zsn.long=1' /proc/cmdline && LONG=1

# ---- helpers (used inside steps) ------------------------------------------

die() {
	echo "$*" >$ST/reason
	echo "  $*"
	exit 1
}
note() { echo "  $*"; }
# The agent, bounded: a hung command fails its step, not the whole run.
# Its answers are read: --quiet would leave nothing but errors.
zc() { timeout 600 zsnctl "$@"; }
# zsnctl --json CMD > FILE; fails with the agent's message.
zjson() {
	out=$1
	shift
	timeout 600 zsnctl --quiet --json "$@" >"$out" 2>$ST/zerr || die "zsnctl $*: $(tr '\n' ' ' <$ST/zerr)"
}
# Top-level field of a zsnctl JSON reply.
jget() { sed -n "s/^  \"$1\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}\$/\1/p" "$2"; }
# Only the task that started a session, and its descendants, may open its
# snapshot device, and the daemon's thread started it. An agent that can
# run a command from that thread (zsnctl exec ID -- CMD) lets the suite in;
# without one, the command runs here and meets the driver's refusal.
as_owner() { # as_owner ID COMMAND...
	local owner_id=$1
	shift
	if zsnctl exec --help >/dev/null 2>&1; then
		zc exec "$owner_id" -- "$@"
	else
		"$@"
	fi
}
is_mounted() { grep -q " $1 " /proc/mounts; }
gone() { [ ! -d /proc/$1 ] || grep -q '^State:.*Z' /proc/$1/status 2>/dev/null; }
drop_caches() {
	sync
	echo 3 >/proc/sys/vm/drop_caches
}
wait_for() { # wait_for SECONDS COMMAND...: polls every half second
	n=$(($1 * 2))
	shift
	while ! "$@" 2>/dev/null; do
		n=$((n - 1))
		[ $n -gt 0 ] || return 1
		usleep 500000
	done
}

# The tree at DIR is exactly the recorded source: same paths, same bytes.
# EXCLUDE (an extended regular expression on paths) leaves out what the
# suite changed since.
check_tree() {
	dir=$1 exclude=${2:-'^$'}
	awk -v re="$exclude" '$0 !~ re' $ZSN/src.manifest >$ST/manifest.want
	(cd "$dir" && find . | grep -v '^\./lost+found' | LC_ALL=C sort) | awk -v re="$exclude" '$0 !~ re' >$ST/manifest.got
	diff $ST/manifest.want $ST/manifest.got >$ST/manifest.diff ||
		die "$dir does not hold the recorded tree: $(head -c 400 $ST/manifest.diff | tr '\n' ' ')"
	awk -v re="$exclude" '$2 !~ re' $ZSN/src.sha256 >$ST/sums.want
	(cd "$dir" && sha256sum -c $ST/sums.want) >$ST/sums.out 2>&1 ||
		die "$dir: checksums differ: $(grep -v ': OK$' $ST/sums.out | head -n 5 | tr '\n' ' ')"
	note "$dir: $(wc -l <$ST/manifest.want) paths, $(wc -l <$ST/sums.want) checksums as recorded"
}

# fio --verify_only of a job file against the filesystem at D, with the
# job's other variables given as NAME=VALUE.
fio_verify() { # fio_verify JOB D [NAME=VALUE...]
	job=$1 d=$2
	shift 2
	env D=$d "$@" fio --eta=never --verify_only --output=$ST/verify.out $ZSN/$job ||
		die "fio verify of $job on $d failed: $(grep -E 'verify|err=|bad' $ST/verify.out | head -n 5 | tr '\n' ' ')"
	note "fio verify of $job on $d${1:+ ($*)}: every block as written"
}

fsck_clean() { # fsck_clean DEVICE_OR_IMAGE
	e2fsck -fn "$1" >$ST/fsck.out 2>&1 || die "e2fsck -fn $1: $(tail -n 8 $ST/fsck.out | tr '\n' ' ')"
	note "e2fsck -fn $1: clean ($(tail -n 1 $ST/fsck.out))"
}

# The daemon as systemd runs zsnctl.service: its ExecStartPre and ExecStart
# lines word for word (a leading "+", "-" or "!" is systemd's, not the
# command's), its state and runtime directories made as systemd makes them,
# and the environment systemd gives a root service: no HOME, no
# ZSNCTL_SOCKET, the service manager's PATH, stdin from /dev/null. What this
# cannot give is the unit's sandbox (no systemd here). OPTIONs are added
# to the command line.
unit_lines() { sed -n "s/^$1=[-+!@]*//p" $ZSN/zsnctl.service; }
unit_value() { unit_lines "$1" | tail -n 1; }
# Replaces the (sub)shell it runs in, so that $! of "service_env ... &" is
# the daemon itself.
service_env() {
	exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C \
		STATE_DIRECTORY=/var/lib/$(unit_value StateDirectory) \
		RUNTIME_DIRECTORY=/run/$(unit_value RuntimeDirectory) "$@"
}
start_daemon() { # start_daemon [DAEMON_OPTION...]
	unit_lines ExecStartPre >$ST/unit.pre
	while read -r pre; do
		(service_env $pre) </dev/null >>$ST/daemon.log 2>&1 || die "ExecStartPre $pre failed"
	done <$ST/unit.pre
	mkdir -p -m "$(unit_value StateDirectoryMode)" /var/lib/$(unit_value StateDirectory)
	mkdir -p -m "$(unit_value RuntimeDirectoryMode)" /run/$(unit_value RuntimeDirectory)
	service_env $(unit_value ExecStart) "$@" </dev/null >>$ST/daemon.log 2>&1 &
	echo $! >$ST/daemon.pid
	wait_for 60 zsnctl --quiet status >/dev/null ||
		die "the daemon did not answer: $(tail -n 5 $ST/daemon.log | tr '\n' ' ')"
	[ "$(cat /proc/$(cat $ST/daemon.pid)/comm)" = zsnctl ] || die "the daemon is not the process started"
	! grep -q '^HOME=' /proc/$(cat $ST/daemon.pid)/environ || die "the daemon has a HOME; the service has none"
}

# systemd stops the service with SIGTERM and then removes its runtime
# directory.
stop_daemon() {
	pid=$(cat $ST/daemon.pid 2>/dev/null) || return 0
	kill -TERM "$pid" 2>/dev/null
	wait_for 60 gone "$pid" || die "the daemon did not stop on SIGTERM"
	rm -f $ST/daemon.pid
	rm -rf /run/$(unit_value RuntimeDirectory)
}

# The driver makes no node: /dev/zsndriver is the system's, made at boot from
# modules.devname (the guest's init does what systemd does), and it stays
# whether the module is loaded or not: char 120:0, root's alone.
control_node_ok() {
	node=$(stat -c '%F %t:%T %a %u:%g' /dev/zsndriver 2>/dev/null)
	[ "$node" = "character special file 78:0 600 0:0" ] ||
		die "/dev/zsndriver is ${node:-missing} (hex numbers), not char 120:0, mode 600, root's"
}

# load_driver modprobe|open: as the service's ExecStartPre does, or by an
# open of the node, on which the kernel runs modprobe for char-major-120-0.
load_driver() {
	case $1 in
	modprobe) modprobe zsndriver 2>$ST/err || die "modprobe zsndriver: $(cat $ST/err)" ;;
	open)
		: <>/dev/zsndriver 2>$ST/err || die "open of /dev/zsndriver without the module: $(cat $ST/err)"
		grep -q '^zsndriver ' /proc/modules || die "opening /dev/zsndriver did not load the module"
		;;
	esac
	grep -q '^120 zsndriver$' /proc/devices || die "no character major 120 zsndriver in /proc/devices"
	control_node_ok
}

# Where the kernel routes requests by the disk's table and preempts
# anywhere (6.1 with preempt=full, PREEMPT_RT), a multi-queue disk's table
# can never go back: the module says so at load, and stays loaded once a
# disk kept its table.
tables_stay() { dmesg | grep -q "this kernel preempts anywhere and routes requests by the disk's table"; }
tables_kept() { tables_stay && dmesg | grep -q "keeps the driver's table until reboot"; }

# zsnctl unload: 0, or 9 (a disk keeps the driver's table) where tables stay.
zc_unload() { # zc_unload WHEN
	rc=0
	zc unload >$ST/unload.out 2>&1 || rc=$?
	[ $rc -ne 0 ] || return 0
	if [ $rc -eq 9 ] && tables_stay; then
		note "unload $1: $(tail -n 1 $ST/unload.out)"
		return 0
	fi
	die "zsnctl unload $1 (exit $rc): $(tr '\n' ' ' <$ST/unload.out)"
}

unload_driver() {
	if ! rmmod zsndriver 2>$ST/err; then
		tables_kept || die "rmmod zsndriver: $(cat $ST/err)"
		note "the module stays: a disk keeps its table ($(cat $ST/err))"
		return 0
	fi
	! grep -q ' zsndriver$' /proc/devices || die "character major still registered after rmmod"
	control_node_ok
}

# 8 MiB written to the source as FILE read back the same from the disk.
source_reads_back() { # source_reads_back FILE WHEN
	head -c 8388608 /dev/urandom >$SRC/$1
	sync
	a=$(sha256sum <$SRC/$1)
	drop_caches
	b=$(sha256sum <$SRC/$1)
	[ "$a" = "$b" ] || die "the source reads back other bytes $2"
}

# Every disk of the guest reads 8 MiB with O_DIRECT from its start, and
# every filesystem of theirs mounted read-write takes 8 MiB written with
# O_DIRECT that reads back the same after the caches are dropped: a disk the
# driver touched must keep working once it let go, or kept its table. A
# request the driver failed would say so in the log.
disks_work() { # disks_work WHEN
	for d in /sys/block/vd* /sys/block/nvme*; do
		[ -e "$d" ] || continue
		n=${d##*/}
		dd if=/dev/$n of=/dev/null bs=1M count=8 iflag=direct 2>$ST/dd.err ||
			die "/dev/$n does not read $1: $(tail -n 1 $ST/dd.err)"
	done
	head -c 8388608 /dev/urandom >$ST/works
	for m in $(awk '$1 ~ /^\/dev\/(vd|nvme)/ && $4 ~ /^rw/ { print $2 }' /proc/mounts); do
		# A filesystem too full for it takes what fits (a small one, 1 MiB).
		mib=$(df -k $m | awk 'NR == 2 { print int($4 / 2048) }')
		[ "$mib" -le 8 ] || mib=8
		[ "$mib" -ge 1 ] || continue
		dd if=$ST/works of=$m/.disk-works bs=1M count=$mib oflag=direct conv=fsync 2>$ST/dd.err ||
			die "$m does not take an O_DIRECT write $1: $(grep -v 'records\|copied' $ST/dd.err | head -n 1)"
		head -c $((mib * 1048576)) $ST/works >$ST/works.part
		drop_caches
		cmp -s $ST/works.part $m/.disk-works || die "$m reads back other bytes $1"
		rm -f $m/.disk-works
	done
	! dmesg | grep -q 'request failed' || die "the driver failed requests: $(dmesg | grep 'request failed' | head -n 1)"
}

no_snapshot_devices() {
	left=$(ls -d /sys/block/zsn* 2>/dev/null | tr '\n' ' ')
	[ -z "$left" ] || die "snapshot devices remain: $left"
}

# Starts a session on DEV, leaves its id in $ST/id.NAME.
start_session() { # start_session DEV NAME [START_OPTION...]
	dev=$1 name=$2
	shift 2
	zjson $ST/start.$name.json start "$dev" "$@"
	set -- "$dev" "$name"
	id=$(jget id $ST/start.$2.json)
	[ -n "$id" ] || die "no session id in the start reply"
	echo "$id" >$ST/id.$2
	[ -d /sys/block/zsn$id ] || die "started zsn$id but /sys/block/zsn$id does not exist"
	node=$(stat -c '%F %t:%T' /dev/zsn$id 2>/dev/null)
	[ "$node" = "block special file 79:$(printf %x "$id")" ] ||
		die "the kernel made no block node /dev/zsn$id (121:$id) for the session: ${node:-none}"
	zc list >$ST/list.out
	grep -q "^zsn$id  *$1 " $ST/list.out || die "zsnctl list does not show zsn$id on $1: $(tr '\n' ' ' <$ST/list.out)"
	note "zsn$id on $1, frozen $(jget frozen_ms $ST/start.$2.json) ms"
}

stop_session() { # stop_session NAME
	id=$(cat $ST/id.$1)
	zc stop "$id" >$ST/stop.out 2>&1 || die "zsnctl stop $id: $(tr '\n' ' ' <$ST/stop.out)"
	zc list >$ST/list.out
	! grep -q "^zsn$id " $ST/list.out || die "zsn$id still listed after its stop"
	[ ! -d /sys/block/zsn$id ] || die "/sys/block/zsn$id still there after its stop"
	[ ! -e /dev/zsn$id ] || die "/dev/zsn$id still there after its stop"
}

backup_figures() { # backup_figures JSON
	note "$(jget kind "$1") backup: $(jget bytes "$1") bytes, $(jget data_bytes "$1") of data, $(jget mib_per_s "$1") MiB/s"
}

# ---- steps ------------------------------------------------------------------

s_modules() {
	# The RAM disk and the zoned disk come later, with their own parameters.
	grep -v -e '/brd\.ko$' -e '/null_blk\.ko$' $ZSN/modules.order | while read -r m; do
		insmod /lib/modules/$REL/$m || die "insmod $m"
	done
	wait_for 20 test -b /dev/vda2 || die "no /dev/vda1, /dev/vda2: $(cat /proc/partitions | tr '\n' ' ')"
}

s_mount() {
	mount -t ext4 /dev/vda1 $SRC || die "mount vda1"
	mount -t ext4 /dev/vda2 $STORE || die "mount vda2"
	# The service's state directory, on the disk that has room for the
	# backing files.
	mkdir -p $STORE/state /var/lib/zsnctl
	mount --bind $STORE/state /var/lib/zsnctl || die "bind mount of the state directory"
	check_tree $SRC
}

s_load() {
	! grep -q '^zsndriver ' /proc/modules || die "zsndriver is loaded before anything opened its node"
	md=/lib/modules/$REL
	grep -qx 'zsndriver zsndriver c120:0' $md/modules.devname ||
		die "depmod listed no zsndriver c120:0 in modules.devname: $(grep -v '^#' $md/modules.devname | tr '\n' ' ')"
	grep -qx 'alias char-major-120-0 zsndriver' $md/modules.alias || die "no char-major-120-0 alias in modules.alias"
	line=$(grep ' /dev/zsndriver ' /run/tmpfiles.d/static-nodes.conf)
	[ "$line" = 'c! /dev/zsndriver 0600 - - - 120:0' ] || die "kmod static-nodes gave \"$line\" for /dev/zsndriver"
	control_node_ok
	mp=$(cat /proc/sys/kernel/modprobe)
	[ -x "$mp" ] || die "the kernel's modprobe $mp does not exist here"
	load_driver open
	note "static node: $line; the kernel's modprobe $mp -> $(readlink -f "$mp"); $(grep '^zsndriver ' /proc/modules)"
}

# With no default entry point bound, the requests of a multi-queue disk
# could never leave the driver: the start is refused with a reason and the
# disk is not intercepted at all.
s_unbound() {
	start_daemon --no-bind
	if zc start vda1 >$ST/start.out 2>&1; then
		zc stop "$(sed -n 's/.*zsn\([0-9]*\).*/\1/p' $ST/start.out | head -n 1)" >/dev/null 2>&1
		stop_daemon
		die "a session started on vda1 with nothing bound: $(tr '\n' ' ' <$ST/start.out)"
	fi
	dmesg | grep -q 'is multi-queue and no default request function is bound' ||
		die "no refusal in the kernel log: $(dmesg | grep zsn | tail -n 3 | tr '\n' ' ')"
	! dmesg | grep -q 'starting mapping' || die "the refused start installed the driver's table"
	zc list >$ST/list.out
	grep -q '^no sessions' $ST/list.out || die "the refused start left a session: $(tr '\n' ' ' <$ST/list.out)"
	no_snapshot_devices
	stop_daemon
	note "refused: $(tail -n 1 $ST/start.out)"
}

s_daemon() {
	start_daemon
	zc version >$ST/version.out 2>&1 || die "zsnctl version: $(cat $ST/version.out)"
	grep -q '^driver: 5.14.427 build 439 on /dev/zsndriver' $ST/version.out ||
		die "unexpected version: $(tr '\n' ' ' <$ST/version.out)"
	zjson $ST/bind.json bind
	for fn in blk_mq_submit_bio __get_task_ioprio; do
		want=$(awk -v f=$fn '$3 == f && ($2 == "T" || $2 == "t") && NF == 3 { print $1; exit }' /proc/kallsyms)
		got=$(jget $fn $ST/bind.json)
		if [ -z "$want" ] && [ $fn = __get_task_ioprio ]; then
			# An inline from 6.5: nothing to bind.
			[ "$got" = none ] || die "bound $fn at $got, but kallsyms has no such function"
			continue
		fi
		[ -n "$want" ] || die "$fn is not in /proc/kallsyms"
		[ "$(echo "$got" | sed 's/^0x//; s/^0*//')" = "$(echo "$want" | sed 's/^0*//')" ] ||
			die "bound $fn at $got, kallsyms says $want"
	done
	note "bound blk_mq_submit_bio $(jget blk_mq_submit_bio $ST/bind.json), __get_task_ioprio $(jget __get_task_ioprio $ST/bind.json)"
}

# Snapshot with change tracking; fio overwrites recorded files, grows one
# and writes new ones, a recorded file is deleted and its blocks trimmed,
# all while the full backup reads the snapshot.
s_snapshot() {
	sync
	start_session vda1 first
	id=$(cat $ST/id.first)
	D=$SRC fio --eta=never --output=$ST/round1.out $ZSN/round1.fio &
	fpid=$!
	rm $SRC/data/f03
	fstrim -v $SRC >$ST/trim.out 2>&1 || note "fstrim: $(cat $ST/trim.out)"
	zjson $ST/full.json backup full vda1 $STORE/full.img --session "$id"
	backup_figures $ST/full.json
	wait $fpid || die "fio round 1 failed: $(grep -E 'err=|error' $ST/round1.out | head -n 3 | tr '\n' ' ')"
	note "fio round 1 done; $(tr '\n' ' ' <$ST/trim.out)"
}

s_snapshot_device() {
	id=$(cat $ST/id.first)
	as_owner "$id" mount -t ext4 -o ro,noload /dev/zsn$id /mnt/snap 2>$ST/err ||
		die "mount /dev/zsn$id: $(cat $ST/err) $(dmesg | grep 'denying open' | tail -n 1)"
	check_tree /mnt/snap
}

# A stop must fail while the snapshot device is mounted and leave the
# session whole; once unmounted, the stop goes through.
s_stop_mounted() {
	id=$(cat $ST/id.first)
	if ! is_mounted /mnt/snap; then
		stop_session first
		die "the snapshot device was not mounted (see snapshot-device); stopped zsn$id"
	fi
	t0=$(date +%s)
	if zc stop "$id" >$ST/stop.out 2>&1; then
		die "zsnctl stop $id succeeded while /dev/zsn$id was mounted"
	fi
	note "stop refused after $(($(date +%s) - t0)) s: $(tr '\n' ' ' <$ST/stop.out)"
	zc list >$ST/list.out
	grep -q "^zsn$id  *vda1 .* active " $ST/list.out || die "after the refused stop: $(tr '\n' ' ' <$ST/list.out)"
	grep ' \./data/f00$' $ZSN/src.sha256 >$ST/one.sha256
	(cd /mnt/snap && sha256sum -c -s $ST/one.sha256) ||
		die "the mounted snapshot no longer reads as before"
	umount /mnt/snap || die "umount /dev/zsn$id"
	backing=$(jget backing_file $ST/start.first.json)
	stop_session first
	[ ! -e "$backing" ] || die "backing file $backing left behind"
}

# The source holds every write fio made, and its filesystem is sound.
s_source() {
	umount $SRC || die "umount $SRC"
	fsck_clean /dev/vda1
	mount -t ext4 /dev/vda1 $SRC || die "mount vda1 again"
	fio_verify round1.fio $SRC
	[ ! -e $SRC/data/f03 ] || die "the deleted f03 is back"
	check_tree $SRC '^\./data/f0[0-3]$|^\./fio/.'
}

s_full_image() {
	fsck_clean $STORE/full.img
	mount -t ext4 -o ro,loop $STORE/full.img /mnt/img || die "loop mount of full.img"
	check_tree /mnt/img
	umount /mnt/img
}

# A second snapshot: its incremental onto full.img and its own full image
# come from the same session, so they must be equal byte for byte even
# though fio writes to the source all along.
s_incremental() {
	start_session vda1 second
	id=$(cat $ST/id.second)
	D=$SRC fio --eta=never --output=$ST/round2.out $ZSN/round2.fio &
	fpid=$!
	zjson $ST/incr.json backup incremental vda1 $STORE/incr.img --base $STORE/full.img --session "$id"
	note "incremental: $(jget changed_bytes $ST/incr.json) bytes changed in $(jget changed_ranges $ST/incr.json) ranges"
	zjson $ST/full2.json backup full vda1 $STORE/full2.img --session "$id"
	backup_figures $ST/full2.json
	wait $fpid || die "fio round 2 failed: $(grep -E 'err=|error' $ST/round2.out | head -n 3 | tr '\n' ' ')"
	stop_session second
	cmp $STORE/incr.img $STORE/full2.img >$ST/cmp.out 2>&1 || die "incr.img and full2.img differ: $(cat $ST/cmp.out)"
	[ "$(jget checksum $ST/incr.json)" = "$(jget checksum $ST/full2.json)" ] || die "image checksums differ"
	# What changed since full.img: round 1's 12 MiB, the trimmed free
	# space, and the filesystem's own metadata. Fewer means records were
	# lost, many more that the journal ranges are not being used.
	changed=$(jget changed_bytes $ST/incr.json)
	trimmed=$(sed -n 's/.*: \([0-9]*\) bytes trimmed.*/\1/p' $ST/trim.out)
	most=$((${trimmed:-0} + 12582912 + 33554432))
	[ "$changed" -ge 12582912 ] || die "the incremental copied $changed bytes, less than round 1 wrote"
	[ "$changed" -le $most ] || die "the incremental copied $changed bytes, more than the $most that changed"
	fsck_clean $STORE/incr.img
	mount -t ext4 -o ro,loop $STORE/incr.img /mnt/img || die "loop mount of incr.img"
	# Round 1 is all there, round 2 (after the snapshot) not at all.
	check_tree /mnt/img '^\./data/f0[0-3]$|^\./fio/.'
	[ ! -e /mnt/img/data/f03 ] || die "incr.img still holds f03, deleted before its snapshot"
	[ -z "$(ls /mnt/img/fio2)" ] || die "incr.img holds round 2's files: $(ls /mnt/img/fio2 | tr '\n' ' ')"
	umount /mnt/img
	# fio opens what it verifies for writing: the image is mounted
	# read-write for that, once everything else about it is checked.
	mount -t ext4 -o loop $STORE/incr.img /mnt/img || die "read-write loop mount of incr.img"
	fio_verify round1.fio /mnt/img
	umount /mnt/img
	fio_verify round2.fio $SRC
}

s_ramdisk() {
	insmod /lib/modules/$REL/$(grep '/brd\.ko$' $ZSN/modules.order) rd_nr=1 rd_size=131072 || die "insmod brd"
	wait_for 10 test -b /dev/ram0 || die "no /dev/ram0"
	mkfs.ext4 -q -F -b 4096 /dev/ram0 || die "mkfs.ext4 /dev/ram0"
	mount -t ext4 /dev/ram0 /mnt/ram || die "mount ram0"
	mkdir -p /mnt/ram/data /mnt/ram/fio
	cp -a $SRC/data/small $SRC/data/f1? /mnt/ram/data/
	grep -E '  \./data/(f1.|small/.*)$' $ZSN/src.sha256 >$ST/ram.sha256
	sync
	# Untracked: change tracking would keep ram0 intercepted after the
	# stop, and the driver's module pinned once brd deleted the disk under
	# it.
	start_session ram0 ram --no-tracking
	id=$(cat $ST/id.ram)
	D=/mnt/ram fio --eta=never --output=$ST/ramfio.out $ZSN/ram.fio &
	fpid=$!
	zjson $ST/ram.json backup full ram0 $STORE/ram.img --session "$id"
	backup_figures $ST/ram.json
	wait $fpid || die "fio on the RAM disk failed"
	stop_session ram
	fsck_clean $STORE/ram.img
	mount -t ext4 -o ro,loop $STORE/ram.img /mnt/img || die "loop mount of ram.img"
	(cd /mnt/img && sha256sum -c $ST/ram.sha256) >$ST/sums.out 2>&1 ||
		die "ram.img: $(grep -v ': OK$' $ST/sums.out | head -n 5 | tr '\n' ' ')"
	[ -z "$(ls /mnt/img/fio)" ] || die "ram.img holds files written after its snapshot"
	umount /mnt/img
	fio_verify ram.fio /mnt/ram
	umount /mnt/ram
	rmmod brd || die "rmmod brd: the RAM disk is still held"
}

# An fstrim during a session: the discards over blocks the snapshot still
# needs (a file removed after the snapshot, the free space) are kept from
# the disk, so the backing file grows only by the metadata the removal
# touched, and the snapshot still holds the removed file. After the stop
# the discards reach the disk again. ext4 trims a group once per mount, so
# the source is mounted afresh before each fstrim.
discarded() { awk '{ print $14 }' /sys/class/block/vda1/stat; }
s_fstrim() {
	umount $SRC && mount -t ext4 /dev/vda1 $SRC || die "mount vda1 afresh"
	head -c 16777216 /dev/urandom >$SRC/trimmed
	(cd $SRC && sha256sum ./trimmed) >$ST/trimmed.sha256
	sync
	start_session vda1 trim
	id=$(cat $ST/id.trim)
	backing=$(jget backing_file $ST/start.trim.json)
	rm $SRC/trimmed
	sync
	size0=$(stat -c %s "$backing") d0=$(discarded)
	fstrim -v $SRC >$ST/fstrim.out 2>&1 || die "fstrim during the session: $(cat $ST/fstrim.out)"
	sync
	grew=$(($(stat -c %s "$backing") - size0)) sent=$(($(discarded) - d0))
	note "during the session: $(cat $ST/fstrim.out); the backing file grew by $((grew / 1024)) KiB, vda1 saw $((sent / 2)) KiB of discards"
	# Verdicts wait for the stop, so a failure leaves no session behind.
	bad=""
	[ $grew -le 8388608 ] || bad="fstrim made the backing file grow by $((grew / 1048576)) MiB"
	[ $sent -le 16384 ] || bad=${bad:-"$((sent / 2048)) MiB of discards reached vda1 over blocks the snapshot needs"}
	if as_owner "$id" mount -t ext4 -o ro,noload /dev/zsn$id /mnt/snap 2>$ST/err; then
		(cd /mnt/snap && sha256sum -c -s $ST/trimmed.sha256) || bad=${bad:-"the snapshot lost the file removed after it"}
		# Rounds 1 and 2 changed f00 to f03 and f05.
		(check_tree /mnt/snap '^\./trimmed$|^\./data/f0[0-35]$|^\./fio2?/.') || bad=${bad:-$(cat $ST/reason)}
		umount /mnt/snap
	else
		bad=${bad:-"mount /dev/zsn$id: $(cat $ST/err)"}
	fi
	stop_session trim
	[ -z "$bad" ] || die "$bad"
	umount $SRC && mount -t ext4 /dev/vda1 $SRC || die "mount vda1 afresh"
	d0=$(discarded)
	fstrim -v $SRC >$ST/fstrim.out 2>&1 || die "fstrim after the stop: $(cat $ST/fstrim.out)"
	sent=$(($(discarded) - d0))
	trimmed=$(sed -n 's/.*: \([0-9]*\) bytes trimmed.*/\1/p' $ST/fstrim.out)
	[ "${trimmed:-0}" -gt 0 ] && [ $sent -gt 0 ] ||
		die "fstrim after the stop: $(cat $ST/fstrim.out), $sent sectors discarded on vda1"
	note "after the stop: $(cat $ST/fstrim.out); vda1 saw $((sent / 2048)) MiB of discards"
}

# A zoned disk is refused for that reason before anything is intercepted:
# the raw start (the agent would refuse an unmounted device itself) fails
# with the driver's zoned message, the disk takes sequential writes as
# before, and nothing holds it: null_blk unloads.
s_zoned() {
	insmod /lib/modules/$REL/$(grep '/null_blk\.ko$' $ZSN/modules.order) zoned=1 memory_backed=1 nr_devices=1 \
		gb=1 zone_size=64 || die "insmod null_blk zoned=1"
	wait_for 10 test -b /dev/nullb0 || die "no /dev/nullb0"
	model=$(cat /sys/block/nullb0/queue/zoned)
	[ "$model" = host-managed ] || die "nullb0 is not zoned: $model"
	nums=$(cat /sys/block/nullb0/dev)
	maj=${nums%:*} min=${nums#*:}
	logged=$(dmesg | wc -l)
	if zsn_start "$maj" "$min" $STORE/zoned >$ST/zoned.out 2>&1; then
		die "a session started on the zoned nullb0: $(cat $ST/zoned.out)"
	fi
	dmesg | tail -n +$((logged + 1)) >$ST/zoned.log
	grep -q "zsn: ERROR: device ($maj,$min) is on a zoned disk" $ST/zoned.log ||
		die "no zoned refusal in the kernel log: $(grep zsn $ST/zoned.log | tail -n 3 | tr '\n' ' ')"
	! grep -q 'starting mapping' $ST/zoned.log || die "the refused start installed the driver's table"
	no_snapshot_devices
	fio --eta=never --output=$ST/zoned.fio --name=zoned --filename=/dev/nullb0 --direct=1 --rw=write --bs=64k \
		--size=8m --verify=crc32c || die "writes to nullb0 after the refusal: $(grep -E 'err=|verify' $ST/zoned.fio | head -n 3 | tr '\n' ' ')"
	rmmod null_blk 2>$ST/err || die "rmmod null_blk: $(cat $ST/err)"
	note "refused: $(grep 'zoned disk' $ST/zoned.log | tail -n 1)"
}

# Full and incremental backups of two sessions on DEV (ext4 holding
# data/f1? and data/small of the source, and an empty fio directory) while
# fio writes, checked file by file and against each other.
small_e2e() { # small_e2e DEV TAG
	dev=$1 tag=$2
	mkdir -p /mnt/$tag
	mount -t ext4 /dev/$dev /mnt/$tag || die "mount $dev"
	grep -E '  \./data/(f1.|small/.*)$' $ZSN/src.sha256 >$ST/$tag.sha256
	sync
	start_session $dev $tag
	id=$(cat $ST/id.$tag)
	D=/mnt/$tag fio --eta=never --output=$ST/${tag}fio.out $ZSN/ram.fio &
	fpid=$!
	zjson $ST/$tag.json backup full $dev $STORE/$tag.img --session "$id"
	backup_figures $ST/$tag.json
	wait $fpid || die "fio on $dev failed"
	stop_session $tag
	fsck_clean $STORE/$tag.img
	mount -t ext4 -o ro,loop $STORE/$tag.img /mnt/img || die "loop mount of $tag.img"
	(cd /mnt/img && sha256sum -c $ST/$tag.sha256) >$ST/sums.out 2>&1 ||
		die "$tag.img: $(grep -v ': OK$' $ST/sums.out | head -n 5 | tr '\n' ' ')"
	[ -z "$(ls /mnt/img/fio)" ] || die "$tag.img holds files written after its snapshot"
	umount /mnt/img
	start_session $dev ${tag}2
	id=$(cat $ST/id.${tag}2)
	D=/mnt/$tag fio --eta=never --output=$ST/${tag}fio2.out $ZSN/ram.fio &
	fpid=$!
	zjson $ST/${tag}i.json backup incremental $dev $STORE/${tag}i.img --base $STORE/$tag.img --session "$id"
	zjson $ST/${tag}2.json backup full $dev $STORE/${tag}2.img --session "$id"
	wait $fpid || die "fio round 2 on $dev failed"
	stop_session ${tag}2
	note "incremental: $(jget changed_bytes $ST/${tag}i.json) bytes changed in $(jget changed_ranges $ST/${tag}i.json) ranges"
	[ "$(jget changed_bytes $ST/${tag}i.json)" -gt 0 ] || die "the incremental found no change"
	cmp $STORE/${tag}i.img $STORE/${tag}2.img >$ST/cmp.out 2>&1 || die "${tag}i.img and ${tag}2.img differ: $(cat $ST/cmp.out)"
	fsck_clean $STORE/${tag}i.img
	fio_verify ram.fio /mnt/$tag
	umount /mnt/$tag
	rm -f $STORE/$tag.img $STORE/${tag}i.img $STORE/${tag}2.img
}

# A partition of an NVMe disk: the disk has no minors of its own, its
# partitions have dynamic numbers on major 259.
s_nvme() {
	wait_for 20 test -b /dev/nvme0n1p1 || die "no /dev/nvme0n1p1: $(cat /proc/partitions | tr '\n' ' ')"
	note "nvme0n1 $(cat /sys/block/nvme0n1/dev) with $(cat /sys/block/nvme0n1/range) minors, nvme0n1p1 $(cat /sys/class/block/nvme0n1p1/dev)"
	small_e2e nvme0n1p1 nv
}

# The virtio disk with serial SERIAL (there is no udev: sysfs tells).
disk_by_serial() {
	for d in /sys/block/vd*; do
		if [ "$(cat $d/serial 2>/dev/null)" = "$1" ]; then
			basename $d
			return 0
		fi
	done
	return 1
}

# Creates the device-mapper device NAME with TABLE and prints its block
# device's name (dm-N), with a node in /dev. Without udev, tables name
# devices by major:minor.
dm_create() { # dm_create NAME TABLE
	dmsetup create "$1" --table "$2" 2>$ST/err || die "dmsetup create $1: $(cat $ST/err)"
	nums=$(dmsetup info -c --noheadings -o major,minor "$1" | tr -d ' ')
	for d in /sys/block/dm-*; do
		if [ "$(cat $d/dev)" = "$nums" ]; then
			[ -b /dev/${d##*/} ] || die "no node /dev/${d##*/} for $1 (devtmpfs makes it)"
			echo ${d##*/}
			return 0
		fi
	done
	die "no block device $nums for $1"
}

# Replaces the live table of NAME, leaving any filesystem on it unfrozen.
dm_swap() { # dm_swap NAME TABLE
	{ dmsetup suspend --nolockfs "$1" && dmsetup load "$1" --table "$2" && dmsetup resume "$1"; } 2>$ST/err ||
		die "dmsetup table swap of $1: $(cat $ST/err)"
}

# A device-mapper linear device over a partition of a virtio disk that no
# session intercepts: the device has an entry point of its own and stacks
# over the other disk.
s_dm() {
	base=$(disk_by_serial zsndm) || die "no virtio disk with serial zsndm"
	wait_for 20 test -b /dev/${base}1 || die "no /dev/${base}1"
	sectors=$(cat /sys/class/block/${base}1/size)
	dm=$(dm_create zsnlin "0 $sectors linear $(cat /sys/class/block/${base}1/dev) 0")
	note "zsnlin is $dm ($(cat /sys/block/$dm/dev)), linear over ${base}1 ($(cat /sys/class/block/${base}1/dev))"
	small_e2e $dm dml
	# zsnlin stays: its change tracking still intercepts it, and a device
	# removed under the driver's table keeps the driver's module until
	# reboot (the table cannot be put back on a disk that is gone).
}

# full.img written back onto the spare disk (serial zsnrst, a little larger
# than the source). Refused first, with nothing written: onto the mounted
# source, onto zsnlin (its change tracking still intercepts it) when the
# device-mapper step left it, and onto the spare disk while a mapping holds
# it; a restore through that mapping, which drops every write, does not
# read back as written. Then restored for real: the disk equals the image
# and its filesystem is clean.
s_restore() {
	disk=$(disk_by_serial zsnrst) || die "no virtio disk with serial zsnrst"
	img=$STORE/full.img
	refused() { # refused SAYS TARGET: the restore fails with status 4, saying SAYS
		if zc restore $img "$2" --force >$ST/restore.out 2>&1; then
			die "restore onto $2 succeeded"
		else
			rc=$?
		fi
		[ $rc -eq 4 ] && grep -q "$1" $ST/restore.out ||
			die "restore onto $2: status $rc: $(tr '\n' ' ' <$ST/restore.out)"
		note "status 4: $(cat $ST/restore.out)"
	}
	is_mounted $SRC || die "the source is not mounted"
	refused "mounted on $SRC" /dev/vda1
	for d in /sys/block/dm-*; do
		[ "$(cat $d/dm/name 2>/dev/null)" != zsnlin ] || refused "zsndriver tracks the changes" /dev/${d##*/}
	done
	sectors=$(cat /sys/block/$disk/size)
	dm=$(dm_create zsnrdrop "0 $sectors flakey $(cat /sys/block/$disk/dev) 0 0 3600 1 drop_writes")
	refused "is held by $dm" /dev/$disk
	refused "does not read back as written" /dev/$dm
	dmsetup remove zsnrdrop 2>$ST/err || die "dmsetup remove zsnrdrop: $(cat $ST/err)"
	zjson $ST/restore.json restore $img /dev/$disk --force
	[ "$(jget verified $ST/restore.json)" = true ] || die "restore: $(tr '\n' ' ' <$ST/restore.json)"
	note "restored onto $disk: $(jget bytes $ST/restore.json) bytes at $(jget mib_per_s $ST/restore.json) MiB/s"
	drop_caches
	cmp -n "$(stat -c %s $img)" $img /dev/$disk >$ST/cmp.out 2>&1 || die "$disk is not full.img: $(cat $ST/cmp.out)"
	fsck_clean /dev/$disk
}

# The disk with serial zsnflt: partition 1 holds ext4 with data/f1? and
# data/small of the source, partition 2 an empty ext4. Prints its name.
fault_disk() {
	base=$(disk_by_serial zsnflt) || die "no virtio disk with serial zsnflt"
	wait_for 20 test -b /dev/${base}2 || die "no /dev/${base}1, /dev/${base}2"
	echo $base
}

# After a disk fault: the snapshot device answers I/O errors (read in
# full, so that preserved blocks are read too), the session is failed with
# REASON, and the kernel log says why (LOGGED).
session_failed_with() { # session_failed_with NAME REASON LOGGED
	id=$(cat $ST/id.$1)
	as_owner "$id" dd if=/dev/zsn$id of=/dev/null bs=1M >$ST/dd.out 2>&1
	grep -q 'Input/output error' $ST/dd.out ||
		die "the snapshot device reads without an I/O error after the fault: $(tr '\n' ' ' <$ST/dd.out)"
	zc list >$ST/list.out
	grep -q "^zsn$id .*$2" $ST/list.out || die "zsn$id is not failed with $2: $(tr '\n' ' ' <$ST/list.out)"
	dmesg | grep -q "$3" || die "no \"$3\" in the kernel log"
	note "$(grep "^zsn$id " $ST/list.out); its snapshot device: $(grep -i 'error' $ST/dd.out | head -n 1)"
}

# Read errors of the source under a session: the source is a
# device-mapper device over partition 1 of the fault disk, and a window of
# its sectors (the first blocks of data/f12) goes to the error target while
# the session holds. Writes to the window make the driver copy blocks out
# of it: the copies fail, and so does the session, with its reason. The
# writes to the window fail too (the disk's doing); every other write lands.
s_source_faults() {
	base=$(fault_disk)
	p1=$(cat /sys/class/block/${base}1/dev)
	size=$(cat /sys/class/block/${base}1/size)
	linear="0 $size linear $p1 0"
	dm=$(dm_create zsnfsrc "$linear")
	mkdir -p /mnt/fsrc
	mount -t ext4 /dev/$dm /mnt/fsrc || die "mount $dm"
	# The first extent of f12, in filesystem blocks (filefrag -v -b4096):
	# "0: 0.. 255: 34816.. 35071: 256: ..."
	filefrag -v -b4096 /mnt/fsrc/data/f12 >$ST/frag.out 2>&1 || die "filefrag: $(cat $ST/frag.out)"
	set -- $(awk '$1 == "0:" { gsub(/[.:]/, " "); print $4, $5; exit }' $ST/frag.out)
	[ $# -eq 2 ] || die "no first extent of f12: $(tr '\n' ' ' <$ST/frag.out)"
	blocks=$(($2 - $1 + 1))
	[ $blocks -le 64 ] || blocks=64
	first=$(($1 * 8)) count=$((blocks * 8))
	window="0 $first linear $p1 0
$first $count error
$((first + count)) $((size - first - count)) linear $p1 $((first + count))"
	sync
	start_session $dm fsrc --no-tracking
	dm_swap zsnfsrc "$window"
	note "sectors $first to $((first + count - 1)) of $dm (data/f12's first $blocks blocks) now fail"
	D=/mnt/fsrc F=f15 R=a fio --eta=never --output=$ST/faults.out $ZSN/faults.fio &
	fpid=$!
	if fio --eta=never --output=$ST/window.out --name=window --filename=/mnt/fsrc/data/f12 --rw=write \
		--bs=4k --size=$((blocks * 4))k --direct=1 --ioengine=psync; then
		die "writes into the failing window succeeded"
	fi
	wait $fpid || die "fio beside the failing window failed: $(grep -E 'err=|error' $ST/faults.out | head -n 3 | tr '\n' ' ')"
	session_failed_with fsrc "COPY BLOCK READ ERROR" "COPY_BIO: Failed to read block"
	stop_session fsrc
	dm_swap zsnfsrc "$linear"
	fio_verify faults.fio /mnt/fsrc F=f15 R=a
	umount /mnt/fsrc || die "umount /mnt/fsrc"
	fsck_clean /dev/$dm
	dmsetup remove zsnfsrc 2>$ST/err || die "dmsetup remove zsnfsrc: $(cat $ST/err)"
}

# The backing file on a filesystem whose disk fails: partition 2 of the
# fault disk under a flakey mapping that is up until the session has
# preserved blocks, then down for good. The preserved blocks cannot be
# read back: the session fails with its reason, the snapshot device
# answers I/O errors, and the source's writers go on untouched.
s_backing_faults() {
	base=$(fault_disk)
	p2=$(cat /sys/class/block/${base}2/dev)
	size=$(cat /sys/class/block/${base}2/size)
	dm=$(dm_create zsnfbk "0 $size flakey $p2 0 3600 0")
	mkdir -p /mnt/fsrc /mnt/fbk
	mount -t ext4 /dev/$dm /mnt/fbk || die "mount $dm"
	mount -t ext4 /dev/${base}1 /mnt/fsrc || die "mount ${base}1"
	sync
	start_session ${base}1 fbk --no-tracking --backing /mnt/fbk/backing
	D=/mnt/fsrc F=f13 R=b fio --eta=never --output=$ST/faults.out $ZSN/faults.fio ||
		die "fio before the store failed: $(grep -E 'err=|error' $ST/faults.out | head -n 3 | tr '\n' ' ')"
	sync
	dm_swap zsnfbk "0 $size flakey $p2 0 0 3600"
	drop_caches
	note "$dm (the backing file's filesystem) now fails every request"
	D=/mnt/fsrc F=f14 R=c fio --eta=never --output=$ST/faults2.out $ZSN/faults.fio &
	fpid=$!
	session_failed_with fbk "FILE IO ERROR" "Failed to do file io"
	wait $fpid || die "fio while the store fails: $(grep -E 'err=|error' $ST/faults2.out | head -n 3 | tr '\n' ' ')"
	stop_session fbk
	umount /mnt/fbk || die "umount of the failed store"
	dmsetup remove zsnfbk 2>$ST/err || die "dmsetup remove zsnfbk: $(cat $ST/err)"
	fio_verify faults.fio /mnt/fsrc F=f13 R=b
	fio_verify faults.fio /mnt/fsrc F=f14 R=c
	umount /mnt/fsrc || die "umount /mnt/fsrc"
	fsck_clean /dev/${base}1
}

# Switches vda's scheduler back and forth (each switch freezes the queue)
# until $ST/switch.stop appears; the count goes to $ST/switches.
switch_schedulers() {
	n=0
	while [ ! -e $ST/switch.stop ]; do
		echo mq-deadline >/sys/block/vda/queue/scheduler || break
		echo none >/sys/block/vda/queue/scheduler || break
		n=$((n + 1))
	done
	echo $n >$ST/switches
}

# Queue freezes while the driver sits on vda: a session with tracking,
# fio writing, and the scheduler switched back and forth; then the
# snapshot must still read as the source did.
s_queue_freeze() {
	switches=20
	[ "$LONG" -eq 0 ] || switches=300
	grep -q mq-deadline /sys/block/vda/queue/scheduler || die "no mq-deadline: $(cat /sys/block/vda/queue/scheduler)"
	sync
	start_session vda1 frz
	id=$(cat $ST/id.frz)
	D=$SRC fio --eta=never --output=$ST/load.out $ZSN/load.fio &
	fpid=$!
	i=0
	while [ $i -lt $switches ]; do
		echo mq-deadline >/sys/block/vda/queue/scheduler || die "switch $i to mq-deadline failed"
		echo 64 >/sys/block/vda/queue/nr_requests || die "nr_requests write $i failed"
		echo none >/sys/block/vda/queue/scheduler || die "switch $i to none failed"
		i=$((i + 1))
	done
	kill $fpid 2>/dev/null
	wait $fpid || true
	as_owner "$id" mount -t ext4 -o ro,noload /dev/zsn$id /mnt/snap 2>$ST/err || die "mount /dev/zsn$id: $(cat $ST/err)"
	grep -E '  \./data/(f1.|small/.*)$' $ZSN/src.sha256 >$ST/frz.sha256
	(cd /mnt/snap && sha256sum -c $ST/frz.sha256) >$ST/sums.out 2>&1 ||
		die "the snapshot after the switches: $(grep -v ': OK$' $ST/sums.out | head -n 5 | tr '\n' ' ')"
	umount /mnt/snap
	stop_session frz
	rm -f $SRC/fio2/load.*
	note "$switches scheduler switches and nr_requests writes under fio; the snapshot reads as recorded"
}

# Restores while requests flow: sessions without tracking (each stop
# puts vda's own table back) started and stopped, and the driver's work
# unloaded, while fio writes and reads and the scheduler is switched.
s_restore_load() {
	rounds=3
	[ "$LONG" -eq 0 ] || rounds=20
	D=$SRC fio --eta=never --output=$ST/load.out $ZSN/load.fio &
	fpid=$!
	rm -f $ST/switch.stop
	switch_schedulers &
	spid=$!
	r=0
	while [ $r -lt $rounds ]; do
		start_session vda1 rl --no-tracking
		stop_session rl
		r=$((r + 1))
	done
	start_session vda1 rl
	rc=0
	zc unload >$ST/unload.out 2>&1 || rc=$?
	touch $ST/switch.stop
	wait $spid
	kill $fpid 2>/dev/null
	wait $fpid || true
	rm -f $SRC/fio2/load.*
	echo none >/sys/block/vda/queue/scheduler
	kept=$(dmesg | grep -c "could not put the table of device" || true)
	case $rc in
	0) ;;
	9)
		# The queue never stayed calm for a whole attempt: the table stayed,
		# and the disk with it kept working. Once calm, it goes back.
		note "unload under load: $(tail -n 1 $ST/unload.out)"
		disks_work "with the driver's table kept"
		zc_unload "once the queue is calm"
		;;
	*) die "zsnctl unload under load: $(cat $ST/unload.out)" ;;
	esac
	disks_work "after the unload under load"
	note "$rounds starts and stops and an unload under fio, $(cat $ST/switches) scheduler round trips meanwhile; $kept restores gave up"
}

# The agent killed while a session has its worker: the kill queued on the
# worker thread ends it, the process finishes exiting (closing the control
# device), and the session is failed with the reason.
# utime + stime of every thread of PID, in clock ticks (USER_HZ, 100).
process_ticks() { # process_ticks PID
	cat /proc/$1/task/*/stat 2>/dev/null | awk '{ sub(/.*\) /, ""); t += $12 + $13 } END { print t + 0 }'
}

# A stopped agent (job control, a debugger's attach) leaves a signal pending
# on the worker it lent, which never returns to user space to take it: the
# worker must sleep through it, serve copies meanwhile, and let the suspend
# freezer through.
s_agent_stopped() {
	sync
	start_session vda1 stp
	id=$(cat $ST/id.stp)
	pid=$(cat $ST/daemon.pid)
	wtask=""
	for t in /proc/$pid/task/*; do
		[ "$(cat $t/comm 2>/dev/null)" != "zsn_io/$id/0" ] || wtask=$t
	done
	[ -n "$wtask" ] || die "no worker zsn_io/$id/0 among the daemon's threads"
	sleep 1
	kill -STOP "$pid"
	t0=$(process_ticks $pid)
	sleep 5
	t1=$(process_ticks $pid)
	# Asleep, and not as load (D) either.
	wstate=$(sed 's/.*) //' $wtask/stat | cut -d ' ' -f 1)
	# First writes while it is stopped: each needs the worker's copy.
	rc=0
	timeout 60 dd if=/dev/urandom of=$SRC/stopped.bin bs=1M count=4 conv=fsync 2>$ST/err || rc=$?
	kill -CONT "$pid"
	[ $rc -eq 0 ] || die "writes to the source while the agent was stopped: $(cat $ST/err)"
	note "the stopped daemon's threads used $((t1 - t0)) ticks in 5 s; its idle worker was in state $wstate"
	why=""
	case $wstate in
	S | I) ;;
	*) why="the idle worker of the stopped daemon was in state $wstate, not asleep outside the load" ;;
	esac
	[ $((t1 - t0)) -lt 50 ] || why="the stopped daemon's threads used $((t1 - t0)) of 500 ticks: its worker spins"
	if [ -n "$why" ]; then
		stop_session stp
		die "$why"
	fi
	as_owner "$id" dd if=/dev/zsn$id of=/dev/null bs=1M count=16 2>$ST/err ||
		die "reading /dev/zsn$id after SIGCONT: $(cat $ST/err)"
	echo freezer >/sys/power/pm_test || die "no pm_test freezer"
	rc=0
	echo freeze >/sys/power/state 2>$ST/err || rc=$?
	echo none >/sys/power/pm_test
	[ $rc -eq 0 ] || die "the freezer did not get through with zsn$id's worker lent: $(cat $ST/err) $(dmesg | grep -i 'freez' | tail -n 2 | tr '\n' ' ')"
	as_owner "$id" dd if=/dev/zsn$id of=/dev/null bs=1M count=16 2>$ST/err ||
		die "reading /dev/zsn$id after the freeze: $(cat $ST/err)"
	stop_session stp
	rm -f $SRC/stopped.bin
}

s_agent_killed() {
	start_session vda1 kil
	id=$(cat $ST/id.kil)
	name=$(jget name $ST/start.kil.json)
	pid=$(cat $ST/daemon.pid)
	kill -9 "$pid"
	wait_for 20 gone "$pid" ||
		die "the daemon is still there 20 s after kill -9: $(grep -E '^(State|Threads)' /proc/$pid/status | tr '\n' ' ')"
	rm -f $ST/daemon.pid
	dmesg | grep -q "worker of session $id killed" || die "no kill of zsn$id's worker in the kernel log"
	start_daemon
	zc list >$ST/list.out
	grep -q "^zsn$id .*WORKER KILLED" $ST/list.out || die "zsn$id is not failed by the kill: $(tr '\n' ' ' <$ST/list.out)"
	# The session's name outlives the daemon that gave it (the state
	# directory keeps it), and stops it.
	grep -q "^zsn$id  *vda1  *$name " $ST/list.out ||
		die "the new daemon does not know zsn$id as $name: $(tr '\n' ' ' <$ST/list.out)"
	note "$(grep "^zsn$id " $ST/list.out)"
	backing=$(grep "^zsn$id " $ST/list.out | head -n 1 | awk '{ print $NF }')
	zc stop "$name" >$ST/stop.out 2>&1 || die "zsnctl stop $name after the kill: $(tr '\n' ' ' <$ST/stop.out)"
	no_snapshot_devices
	# The new daemon knows the file from the state directory's ledger.
	[ ! -e "$backing" ] || die "the backing file $backing of the killed daemon's session is still there"
}

# Unload, remove, load again: nothing of the driver stays behind, the
# source keeps working, and a new snapshot works.
s_reload() {
	zc_unload "before the reload"
	stop_daemon
	unload_driver
	no_snapshot_devices
	source_reads_back after-rmmod "after rmmod"
	disks_work "after rmmod"
	load_driver open
	start_daemon
	# This time the daemon takes (and ends) the session itself.
	zjson $ST/reload.json backup full vda1 $STORE/reload.img
	backup_figures $ST/reload.json
	zc list >$ST/list.out
	grep -q '^no sessions' $ST/list.out || die "the backup left a session: $(tr '\n' ' ' <$ST/list.out)"
	no_snapshot_devices
	(cd $SRC && find . -type f | grep -v '^\./lost+found' | LC_ALL=C sort | xargs sha256sum) >$ST/now.sha256
	fsck_clean $STORE/reload.img
	mount -t ext4 -o ro,loop $STORE/reload.img /mnt/img || die "loop mount of reload.img"
	(cd /mnt/img && sha256sum -c $ST/now.sha256) >$ST/sums.out 2>&1 ||
		die "reload.img: $(grep -v ': OK$' $ST/sums.out | head -n 5 | tr '\n' ' ')"
	umount /mnt/img
	note "reload.img: $(wc -l <$ST/now.sha256) files as on the source"
}

# Two agents start sessions on vda1 under fio's direct writes: the first
# (start_race, the raw commands) lends its worker 5 s after its start, and
# meanwhile zsnctl starts a second session. The second start's freeze waits
# for writers that are held for the first session's worker, which must come
# regardless. Both sessions start and stop within seconds; fio's blocks
# verify. A second start still waiting after 60 s fails the step.
s_two_starts() {
	rm -rf $SRC/race
	mkdir -p $SRC/race
	D=$SRC fio --eta=never --output=$ST/race.out $ZSN/race.fio &
	fpid=$!
	sleep 1
	timeout -s KILL 120 start_race /dev/vda1 $STORE/race 5 3 >$ST/race.first 2>&1 &
	rpid=$!
	wait_for 30 grep -q '^started zsn' $ST/race.first || die "the first agent started nothing: $(tr '\n' ' ' <$ST/race.first)"
	t=$(date +%s)
	timeout -s KILL 60 zsnctl --quiet --json start vda1 --no-tracking >$ST/race.second.json 2>$ST/zerr ||
		die "the second start did not end within 60 s: $(tr '\n' ' ' <$ST/zerr) (first agent: $(tr '\n' ' ' <$ST/race.first))"
	id2=$(jget id $ST/race.second.json)
	note "second start: zsn$id2 in $(($(date +%s) - t)) s, frozen $(jget frozen_ms $ST/race.second.json) ms"
	wait $rpid || die "the first agent failed: $(tr '\n' ' ' <$ST/race.first)"
	note "first agent: $(tr '\n' ';' <$ST/race.first)"
	zc stop "$id2" >$ST/stop.out 2>&1 || die "zsnctl stop $id2: $(tr '\n' ' ' <$ST/stop.out)"
	wait $fpid || die "fio under the two starts failed: $(grep -E 'err=|error' $ST/race.out | head -n 3 | tr '\n' ' ')"
	fio_verify race.fio $SRC
	no_snapshot_devices
	rm -rf $SRC/race
}

# The module must not go while its table may be installed on a disk, and
# must run no code after it went: rounds of load (by an open of the node or by
# modprobe), snapshot, unload, rmmod
# while fio writes to and reads from the source.
s_module_cycle() {
	rounds=3
	[ "$LONG" -eq 0 ] || rounds=20
	stop_daemon
	D=$SRC fio --eta=never --output=$ST/load.out $ZSN/load.fio &
	fpid=$!
	r=0
	while [ $r -lt $rounds ]; do
		if ! grep -q '^zsndriver ' /proc/modules; then
			if [ $((r % 2)) -eq 0 ]; then load_driver open; else load_driver modprobe; fi
		fi
		start_daemon
		start_session vda1 cycle
		if [ $r -eq 0 ]; then
			# The session's change tracking keeps vda intercepted after
			# the stop; with the agent gone nothing else holds the module.
			stop_session cycle
			stop_daemon
			if rmmod zsndriver 2>$ST/err; then
				die "rmmod went through while the driver's table was installed on vda"
			fi
			note "rmmod while vda is tracked: $(cat $ST/err)"
			start_daemon
		fi
		zc_unload "in round $r"
		stop_daemon
		unload_driver
		r=$((r + 1))
	done
	kill $fpid 2>/dev/null
	wait $fpid || true
	no_snapshot_devices
	source_reads_back after-cycle "after the last rmmod"
	disks_work "after the last rmmod"
	rm -f $SRC/after-cycle $SRC/fio2/load.*
	note "$rounds rounds under load; the source as before"
	load_driver modprobe
	start_daemon
}

# The NVMe namespace whose controller has serial SERIAL.
nvme_by_serial() {
	for d in /sys/block/nvme*n1; do
		if [ "$(tr -d ' ' <$d/device/serial 2>/dev/null)" = "$1" ]; then
			basename $d
			return 0
		fi
	done
	return 1
}

# The daemon's journal of the device numbers NUMBERS reports a break.
journal_broken() { # journal_broken NUMBERS
	zsnctl --quiet --json status >$ST/status.json 2>/dev/null || return 1
	tr -d '\n' <$ST/status.json | tr '}' '\n' | grep "\"numbers\": \"$1\"" >$ST/journal.$1 || return 1
	! grep -q '"state": "healthy"' $ST/journal.$1
}

# Disks that go away under the driver. The NVMe disk (s_nvme is done with
# it) is removed from its PCI bus and found again by a rescan: a file
# written after that must be in the next incremental, or the incremental
# is refused as the records are untrusted. The virtio disk zsngone is
# removed for good under a tracked session: the session is failed with a
# reason and stops, and the unload and rmmod go through.
s_disk_gone() {
	zc status >/dev/null 2>&1 || start_daemon
	log0=$(dmesg | wc -l)
	nv=$(nvme_by_serial zsn0) || die "no NVMe disk with serial zsn0"
	mkdir -p /mnt/gonenv /mnt/gonevd
	mount -t ext4 /dev/${nv}p1 /mnt/gonenv || die "mount ${nv}p1"
	start_session ${nv}p1 gonenv
	zjson $ST/gonenv.json backup full ${nv}p1 $STORE/gonenv.img --session "$(cat $ST/id.gonenv)"
	stop_session gonenv
	umount /mnt/gonenv
	old=$(cat /sys/class/block/${nv}p1/dev)
	pci=$(readlink -f /sys/block/$nv/device/../..)
	echo 1 >$pci/remove || die "removing $pci"
	wait_for 20 test ! -e /sys/block/$nv || die "$nv still there after its PCI removal"
	echo 1 >/sys/bus/pci/rescan
	wait_for 30 nvme_by_serial zsn0 >/dev/null || die "the rescan found no NVMe disk zsn0"
	nv2=$(nvme_by_serial zsn0)
	wait_for 20 test -b /dev/${nv2}p1 || die "no /dev/${nv2}p1 after the rescan"
	note "$nv removed, back as $nv2 ($(cat /sys/block/$nv2/dev), diskseq $(cat /sys/block/$nv2/diskseq 2>/dev/null))"
	mount -t ext4 /dev/${nv2}p1 /mnt/gonenv || die "mount ${nv2}p1 after the rescan"
	head -c 4194304 /dev/urandom >/mnt/gonenv/fio/after-rescan
	sync
	sum=$(sha256sum </mnt/gonenv/fio/after-rescan)
	if timeout 600 zsnctl --json backup incremental ${nv2}p1 $STORE/gonenv2.img --base $STORE/gonenv.img \
		>$ST/gonenv2.json 2>$ST/zerr; then
		mount -t ext4 -o ro,loop $STORE/gonenv2.img /mnt/img || die "loop mount of gonenv2.img"
		got=$( (sha256sum </mnt/img/fio/after-rescan) 2>/dev/null || true)
		umount /mnt/img
		[ "$got" = "$sum" ] || die "the incremental after the rescan misses a file written since"
		note "the incremental after the rescan holds the file written since"
	else
		rc=$?
		# The disk may come back with other numbers (the driver still
		# holds the old one): then the base is another device's.
		[ $rc -eq 5 ] || { [ $rc -eq 4 ] && grep -q 'is a backup of' $ST/zerr; } ||
			die "incremental after the rescan: status $rc: $(tr '\n' ' ' <$ST/zerr)"
		note "incremental refused (status $rc): $(tr '\n' ' ' <$ST/zerr)"
	fi
	# Whatever the numbers, the journal of the removed disk must say that
	# its records stopped.
	wait_for 10 journal_broken $old || die "the journal of the removed $old is not broken: $(tr -d '\n' <$ST/journal.$old)"
	note "journal of the removed $old: $(sed 's/.*"reason": "\([^"]*\)".*/\1/' $ST/journal.$old)"
	umount /mnt/gonenv
	rm -f $STORE/gonenv.img $STORE/gonenv2.img

	vd=$(disk_by_serial zsngone) || die "no virtio disk with serial zsngone"
	wait_for 20 test -b /dev/${vd}1 || die "no /dev/${vd}1"
	mount -t ext4 /dev/${vd}1 /mnt/gonevd || die "mount ${vd}1"
	start_session ${vd}1 gonevd
	id=$(cat $ST/id.gonevd)
	vdnum=$(tr ':' ',' </sys/block/$vd/dev)
	vdre=$(sed 's/:/, ?/' </sys/block/$vd/dev)
	pci=$(readlink -f /sys/block/$vd/device/..)
	echo 1 >$pci/remove || die "removing $pci"
	wait_for 20 test ! -e /sys/block/$vd || die "$vd still there after its PCI removal"
	zjson $ST/gonevd.json status "$id"
	grep -q '"state": "failed"' $ST/gonevd.json && grep -q '"error": "SOURCE DEVICE REMOVED"' $ST/gonevd.json ||
		die "zsn$id on the removed $vd: $(tr -d '\n' <$ST/gonevd.json | head -c 600)"
	note "zsn$id on the removed $vd is failed: SOURCE DEVICE REMOVED"
	stop_session gonevd
	umount /mnt/gonevd 2>/dev/null || umount -l /mnt/gonevd
	zc_unload "with $vd gone"
	stop_daemon
	unload_driver
	! dmesg | tail -n +$((log0 + 1)) | grep -E "zsn: .*(failed to get|could not set submit_bio).*\\($vdre\\)" >$ST/err ||
		die "the unload left a table behind on the removed $vd: $(tr '\n' ' ' <$ST/err)"
	! dmesg | tail -n +$((log0 + 1)) | grep -q "device ($vdnum) keeps the driver's table" ||
		die "the removed $vd keeps the driver's table"
	note "unload and rmmod went through with $vd gone"
	load_driver modprobe
	start_daemon
}

# Every command with an unmapped pointer and with random records; then the
# module must still come out cleanly.
s_fuzz() {
	stop_daemon
	ioctl_fuzz -r 8 >$ST/fuzz.out 2>&1
	rc=$?
	sed 's/^/  /' $ST/fuzz.out
	[ $rc -eq 0 ] || die "ioctl_fuzz: $(tail -n 1 $ST/fuzz.out)"
	unload_driver
	no_snapshot_devices
	disks_work "after the fuzzer's unload"
}

s_bench() { . $ZSN/bench.sh; }

# kmemleak (debug kernels): what the kernel itself left unreferenced while
# booting is forgotten before the first step; at the end two scans (an
# object counts once two scans found it unreferenced), and any report
# fails the run.
KMEMLEAK=/sys/kernel/debug/kmemleak
is_mounted /sys/kernel/debug || mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
if [ -e $KMEMLEAK ]; then
	echo scan >$KMEMLEAK
	echo clear >$KMEMLEAK
fi
s_kmemleak() {
	if [ ! -e $KMEMLEAK ]; then
		note "this kernel has no kmemleak"
		return 0
	fi
	echo scan >$KMEMLEAK
	sleep 5
	echo scan >$KMEMLEAK
	cat $KMEMLEAK >$ST/kmemleak.out
	if [ -s $ST/kmemleak.out ]; then
		sed 's/^/  /' $ST/kmemleak.out | head -n 300
		die "kmemleak: $(grep -c '^unreferenced object' $ST/kmemleak.out) unreferenced objects"
	fi
	note "kmemleak: nothing unreferenced after two scans"
}

# The end of every run: the daemon's log and the kernel's, and the verdict.
finish() {
	echo "=== daemon log"
	cat $ST/daemon.log 2>/dev/null
	echo "=== dmesg"
	dmesg
	echo "=== end"
	if [ -z "$FAILED" ]; then
		echo "VM-SUITE: PASS"
	else
		echo "VM-SUITE: FAIL$FAILED"
	fi
}

# ---- driver -----------------------------------------------------------------

# A step that does not finish in its time is a hang: the blocked tasks'
# stacks go to the console (sysrq w), then the step is killed and fails
# with that reason, so the run goes on instead of ending at the host's
# time-out.
# zsn.slow=N (a debug kernel) gives every step N times as long.
SLOW=$(sed -n 's/.*zsn\.slow=\([0-9]*\).*/\1/p' /proc/cmdline)
SLOW=${SLOW:-1}
STEP_LIMIT=$((300 * SLOW))
watchdog() { # watchdog PID SECONDS NAME
	n=0
	while [ $n -lt $2 ]; do
		sleep 1
		kill -0 $1 2>/dev/null || return 0
		n=$((n + 1))
	done
	echo "watchdog: step $3 did not finish in $2 s; blocked tasks follow"
	echo "watchdog: step $3 did not finish in $2 s" >$ST/reason
	echo w >/proc/sysrq-trigger
	kill -9 $1 2>/dev/null
}

step() { # step [--limit SECONDS] NAME FUNCTION [NEEDED_STEP...]
	limit=$STEP_LIMIT
	if [ "$1" = --limit ]; then
		limit=$(($2 * SLOW))
		shift 2
	fi
	name=$1 fn=$2
	shift 2
	for need in "$@"; do
		case " $PASSED " in
		*" $need "*) ;;
		*)
			echo "STEP $name: FAIL not run, needs $need"
			FAILED="$FAILED $name"
			return
			;;
		esac
	done
	echo "--- $name"
	t0=$(date +%s)
	rm -f $ST/reason
	(
		set -e
		$fn
	) &
	spid=$!
	watchdog $spid $limit $name &
	wpid=$!
	wait $spid
	rc=$?
	wait $wpid
	t=$(($(date +%s) - t0))
	if [ $rc -eq 0 ]; then
		echo "STEP $name: ok (${t} s)"
		PASSED="$PASSED $name"
	else
		echo "STEP $name: FAIL ($t s) $(cat $ST/reason 2>/dev/null || echo "exit status $rc")"
		FAILED="$FAILED $name"
	fi
}

# The power-loss boots run their own steps (tests/vm/powercut.sh).
MODE=$(sed -n 's/.*zsn\.mode=\([a-z-]*\).*/\1/p' /proc/cmdline)
if [ -n "$MODE" ]; then
	case $MODE in
	preempt) . $ZSN/preempt.sh ;;
	*) . $ZSN/powercut.sh ;;
	esac
	finish
	exit 0
fi

# Where a hang is a deadlock, not slowness, the watchdog ends it sooner.
HANG_LIMIT=$((LONG ? 900 : 100))
step modules s_modules
step mount s_mount modules
step load s_load mount
step unbound s_unbound load
step daemon s_daemon load
step snapshot s_snapshot daemon
step snapshot-device s_snapshot_device snapshot
step stop-while-mounted s_stop_mounted snapshot
step source s_source snapshot
step full-image s_full_image snapshot
step incremental s_incremental full-image source
step ramdisk s_ramdisk daemon
step nvme s_nvme daemon
step device-mapper s_dm daemon
step zoned s_zoned daemon
step fstrim s_fstrim daemon
step restore s_restore full-image
step source-faults s_source_faults daemon
step backing-faults s_backing_faults daemon
step --limit $HANG_LIMIT agent-stopped s_agent_stopped daemon
step --limit $HANG_LIMIT agent-killed s_agent_killed daemon
step --limit $HANG_LIMIT queue-freeze s_queue_freeze daemon
step --limit $HANG_LIMIT restore-under-load s_restore_load daemon
step reload s_reload daemon
if grep -qw 'zsn.bench=1' /proc/cmdline; then
	step bench s_bench reload
fi
step --limit $HANG_LIMIT two-starts s_two_starts reload
step module-cycle s_module_cycle reload
# Late: the disks it removes are gone for the rest of the run.
step disk-gone s_disk_gone daemon
step ioctl-fuzz s_fuzz load
step kmemleak s_kmemleak
finish

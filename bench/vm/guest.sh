#!/bin/sh
# The benchmark inside the guest (run by bench/vm/init; driven from the
# host by scripts/bench.sh --peers or --vm). Prints "RESULT ..." lines the
# host turns into tables, "NOTE ..." lines for the log, and ends with
# "BENCH-GUEST: DONE" or "BENCH-GUEST: FAIL <why>". Asserts nothing about
# the figures.
#
# Disks (virtio, raw images on the host, all alike):
#   vda  the source: ext4 over the whole disk, FILE (the written region)
#        and COLD (never written while a snapshot is measured)
#   vdb  ext4: the daemon's state and zsndriver's backing files
#   vdc  the device-mapper snapshot's COW store
#   vdd  dm-era's metadata
#
# Kernel command line: zsn.mode=peers|rows, zsn.runs=N, zsn.region=MiB,
# zsn.sections=a,b (only these sections of the mode, in this order),
# zsn.accel=tcg|kvm (how QEMU runs the guest's processors).
set -u
Z=/etc/zsn
ST=/tmp/bench
SRC=/mnt/src
STORE=/mnt/zstore
REL=$(cat $Z/release)
mkdir -p $ST $SRC $STORE
export ZSNCTL_SOCKET=/run/zsnctl.sock

arg() { sed -n "s/.*zsn\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
MODE=$(arg mode)
SECTIONS=$(arg sections | tr , ' ')
RUNS=$(arg runs)
REGION_MIB=$(arg region)
ACCEL=$(arg accel)
: "${MODE:=peers}" "${RUNS:=3}" "${REGION_MIB:=256}"
REGION=$((REGION_MIB << 20))
COLD_MIB=128
DM_CHUNKS="8 32 128"   # dm-snapshot chunk sizes tried, in sectors

# Ends the whole run, also from inside a command substitution ($$ is the
# main shell's).
fail() {
	echo "BENCH-GUEST: FAIL $*" >&2
	dmesg | tail -n 40 >&2
	kill -KILL $$
	exit 1
}
note() { echo "NOTE $*"; }
out() { echo "RESULT $*"; }
now_ms() { echo $(($(benchtool now) / 1000000)); }
drop_caches() {
	sync
	echo 3 >/proc/sys/vm/drop_caches
}
# zsnctl --json CMD > FILE, failing the run with the agent's message.
zjson() {
	o=$1
	shift
	timeout 600 zsnctl --quiet --json "$@" >"$o" 2>$ST/zerr || fail "zsnctl $*: $(tr '\n' ' ' <$ST/zerr)"
}
jget() { sed -n "s/^  \"$1\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}\$/\1/p" "$2"; }

# ---- setup ------------------------------------------------------------------

while read -r m; do
	insmod /lib/modules/$REL/$m 2>/dev/null || grep -q "^$(basename "$m" .ko | tr - _) " /proc/modules ||
		fail "insmod $m"
done <$Z/modules.order
n=0
while [ ! -b /dev/vdd ] && [ $n -lt 40 ]; do
	usleep 250000
	n=$((n + 1))
done
[ -b /dev/vdd ] || fail "no /dev/vda..vdd: $(cat /proc/partitions | tr '\n' ' ')"
# The module where DKMS installs it, found through depmod.
modprobe zsndriver || fail "modprobe zsndriver"
[ -c /dev/zsndriver ] || mknod /dev/zsndriver c 120 0
SECT=$(cat /sys/block/vda/size)

mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 /dev/vda || fail "mkfs.ext4 vda"
mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 /dev/vdb || fail "mkfs.ext4 vdb"
mount -t ext4 /dev/vda $SRC || fail "mount vda"
mount -t ext4 /dev/vdb $STORE || fail "mount vdb"
FILE=$SRC/region.dat
COLD=$SRC/cold.dat
dd if=/dev/zero of=$FILE bs=1M count=$REGION_MIB conv=fsync 2>/dev/null || fail "cannot lay out $FILE"
dd if=/dev/zero of=$COLD bs=1M count=$COLD_MIB conv=fsync 2>/dev/null || fail "cannot lay out $COLD"
# Where they lie on vda: the snapshot reads read these device ranges.
set -- $(benchtool largest $FILE $((64 << 20)))
HOT_OFF=$1 HOT_LEN=$2
set -- $(benchtool largest $COLD $((64 << 20)))
COLD_OFF=$1 COLD_LEN=$2
note "region: $(benchtool extents $FILE | wc -l) extents, read at $HOT_OFF+$HOT_LEN; cold at $COLD_OFF+$COLD_LEN"
umount $SRC

# Under TCG the daemon hashes with libcrypto's plain x86-64 SHA-256: TCG
# runs its AVX2 code at a third of the plain code's speed (the sha_paths
# section measures each), where a real processor runs it fastest.
TCG_SHA_CAP="~0x1000020000000000:~0x20000020"
[ "$ACCEL" = tcg ] && export OPENSSL_ia32cap="$TCG_SHA_CAP"
start_daemon() {
	mkdir -p $STORE/state
	zsnctl daemon --state-dir $STORE/state >>$ST/daemon.log 2>&1 &
	DAEMON=$!
	n=0
	until zsnctl --quiet status >/dev/null 2>&1; do
		n=$((n + 1))
		[ $n -lt 120 ] || fail "the daemon did not answer: $(tail -n 5 $ST/daemon.log | tr '\n' ' ')"
		usleep 500000
	done
}
# A tracked disk stays intercepted until the driver is unloaded: unload,
# remove and load it again, with a new daemon.
stop_daemon() {
	kill -TERM $DAEMON
	n=0
	while [ -d /proc/$DAEMON ] && ! grep -q '^State:.*Z' /proc/$DAEMON/status 2>/dev/null; do
		n=$((n + 1))
		[ $n -lt 120 ] || fail "the daemon did not stop"
		usleep 500000
	done
	wait $DAEMON 2>/dev/null
}
zsn_reload() {
	zsnctl --quiet unload >$ST/unload.out 2>&1 || fail "zsnctl unload: $(cat $ST/unload.out)"
	stop_daemon
	rmmod zsndriver || fail "rmmod zsndriver"
	modprobe zsndriver || fail "modprobe zsndriver again"
	start_daemon
}
start_daemon

# ---- configurations ------------------------------------------------------------
# none: the filesystem on vda; zsn: the same, with a zsndriver session
# (backing file on vdb); dm: the filesystem on a snapshot-origin device
# over vda, with a dm-snapshot whose COW store is vdc.

# No udev here: the device node is made after the create.
dm_create() { # dm_create NAME TABLE
	dmsetup create --noudevsync "$1" --table "$2" || return 1
	[ -b /dev/mapper/$1 ] && return 0
	mkdir -p /dev/mapper
	set -- "$1" $(dmsetup info -c --noheadings -o major,minor "$1" | tr ':' ' ')
	mknod /dev/mapper/$1 b $2 $3
}
dm_remove() {
	dmsetup remove --noudevsync "$1" || return 1
	rm -f /dev/mapper/$1
}

DM_CHUNK=8
cfg_mount() {
	if [ "$1" = dm ]; then
		dm_create zorigin "0 $SECT snapshot-origin /dev/vda" || fail "dmsetup create zorigin"
		mount -t ext4 /dev/mapper/zorigin $SRC || fail "mount zorigin"
	else
		mount -t ext4 /dev/vda $SRC || fail "mount vda"
	fi
}
cfg_umount() {
	umount $SRC || fail "umount $SRC"
	if [ "$1" = dm ]; then
		dm_remove zorigin || fail "dmsetup remove zorigin"
	fi
}

# snap_take CFG [zsnctl start option]: takes the snapshot; sets FROZEN_MS
# (zsn: the driver's own figure; dm: from the origin's suspend to its
# resume, the span its filesystem is frozen) and TAKE_MS (the whole take).
snap_take() {
	FROZEN_MS=0 TAKE_MS=0
	case "$1" in
	none) ;;
	zsn)
		t0=$(now_ms)
		zjson $ST/start.json start vda ${2:-}
		TAKE_MS=$(($(now_ms) - t0))
		SID=$(jget id $ST/start.json)
		FROZEN_MS=$(jget frozen_ms $ST/start.json)
		[ -b /dev/zsn$SID ] || mknod /dev/zsn$SID b 121 "$SID"
		;;
	dm)
		# A zeroed header makes a new, empty exception store.
		dd if=/dev/zero of=/dev/vdc bs=1M count=1 conv=fsync 2>/dev/null || fail "cannot clear vdc"
		t0=$(now_ms)
		dmsetup suspend --noudevsync zorigin || fail "dmsetup suspend zorigin"
		dm_create zsnap "0 $SECT snapshot /dev/vda /dev/vdc P $DM_CHUNK" ||
			{ dmsetup resume --noudevsync zorigin; fail "dmsetup create zsnap"; }
		dmsetup resume --noudevsync zorigin || fail "dmsetup resume zorigin"
		TAKE_MS=$(($(now_ms) - t0))
		FROZEN_MS=$TAKE_MS
		;;
	esac
}
# snap_store CFG: bytes the snapshot's store holds now.
snap_store() {
	case "$1" in
	zsn) du -k $STORE/state/backing 2>/dev/null | awk 'END { print $1 * 1024 }' ;;
	dm) dmsetup status zsnap | awk '{ split($4, a, "/"); print a[1] * 512 }' ;;
	*) echo 0 ;;
	esac
}
snap_drop() {
	case "$1" in
	zsn) zjson $ST/stop.json stop "$SID" ;;
	dm)
		st=$(dmsetup status zsnap)
		case "$st" in *Invalid* | *Overflow*) fail "the dm snapshot overflowed: $st" ;; esac
		dm_remove zsnap || fail "dmsetup remove zsnap"
		;;
	esac
}
snap_dev() {
	case "$1" in
	zsn) echo /dev/zsn$SID ;;
	dm) echo /dev/mapper/zsnap ;;
	*) echo /dev/vda ;;
	esac
}
# Only the owner of a zsndriver session (and its children) may open its
# snapshot device: the reads run through zsnctl exec.
snap_run() {
	if [ "$1" = zsn ]; then
		shift
		timeout 600 zsnctl --quiet exec "$SID" -- "$@"
	else
		shift
		"$@"
	fi
}

# fio_job JOB [NAME=VALUE...] [fio option...]: runs a job file with its
# ${NAME}s replaced by the values given (fio would read them from the
# environment, which a command run through zsnctl exec does not have);
# prints "KiB/s p99_us" (the write figures, or the read ones for a read job).
fio_job() {
	job=$1
	shift
	subst=""
	while [ $# -gt 0 ]; do
		case "$1" in
		-*) break ;;
		*=*) subst="$subst $1" ;;
		esac
		shift
	done
	awk -v subst="$subst" 'BEGIN { n = split(subst, kv, " "); for (i = 1; i <= n; i++) {
			e = index(kv[i], "="); val["${" substr(kv[i], 1, e - 1) "}"] = substr(kv[i], e + 1) } }
		{ for (k in val) { while ((i = index($0, k)) > 0) $0 = substr($0, 1, i - 1) val[k] substr($0, i + length(k)) }
		  if ($0 ~ /\$\{/) { print "unset variable in " $0 > "/dev/stderr"; exit 1 }
		  print }' $Z/$job >$ST/job.fio || fail "cannot expand $job"
	rm -f $ST/fio.out
	if ! ${FIO_PREFIX:-} fio --eta=never --output-format=terse --terse-version=3 --output=$ST/fio.out "$@" \
		$ST/job.fio >$ST/fio.err 2>&1; then
		fail "fio $job: $(cat $ST/fio.err $ST/fio.out 2>/dev/null | head -c 400 | tr '\n' ' ')"
	fi
	case $job in
	*read*) bwf=7 pf=18 ;;
	*) bwf=48 pf=59 ;;
	esac
	awk -F';' -v b=$bwf -v p=$pf 'NF > 100 {
		q = 0
		for (i = p; i < p + 20; i++) if ($i ~ /^99\.000000%=/) { split($i, a, "="); q = a[2] }
		print $b, q; exit }' $ST/fio.out
}
# write_job WL JOBS [fio option...]: the write job of workload seq|rand
# with JOBS jobs over the region.
write_job() {
	wl=$1 jobs=$2
	shift 2
	fio_job $wl-write.fio FILE=$FILE JOBS=$jobs PART=$((REGION / jobs)) RANDIO=$((REGION / 16 / jobs)) "$@"
}
read_job() { # read_job DEVICE OFFSET SIZE [BS [LOOPS]]
	fio_job seq-read.fio FILE=$1 OFFSET=$2 SIZE=$3 BS=${4:-1M} LOOPS=${5:-1}
}

# Requests the disks served: ios_mark FILE, then ios_delta FILE prints
# "DEV READS READ_SECTORS WRITES WRITTEN_SECTORS" since the mark for vda..vdc.
ios_mark() { awk '$3 ~ /^vd[a-c]$/ { print $3, $4, $6, $8, $10 }' /proc/diskstats >"$1"; }
ios_delta() {
	awk 'NR == FNR { r[$1] = $2; rs[$1] = $3; w[$1] = $4; ws[$1] = $5; next }
		$3 ~ /^vd[a-c]$/ { print $3, $4 - r[$3], $6 - rs[$3], $8 - w[$3], $10 - ws[$3] }' "$1" /proc/diskstats
}
# ios_out WHAT...: the deltas since $ST/ios.mark as RESULT lines.
ios_out() {
	ios_delta $ST/ios.mark | while read -r dev rd rds wr wrs; do
		out "ios $* $dev $rd $rds $wr $wrs"
	done
}

# Kernel memory outside the page cache (KiB) and the slab (KiB), caches dropped.
mem_kib() {
	drop_caches
	awk '/^MemTotal:/ { t = $2 } /^MemFree:/ { f = $2 } /^Buffers:/ { b = $2 } /^Cached:/ { c = $2 }
		/^Slab:/ { s = $2 } END { print t - f - b - c, s }' /proc/meminfo
}

# ---- sections ------------------------------------------------------------------

# The dm-snapshot chunk size that suits the workloads best: one first-write
# run of each workload per size; the best product of the four throughputs
# (the best geometric mean; busybox awk has no powers) wins.
s_dm_chunk() {
	best=0
	BEST_CHUNK=8
	cfg_mount dm
	for c in $DM_CHUNKS; do
		DM_CHUNK=$c
		prod=1
		for wl in seq rand; do
			for j in 1 4; do
				snap_take dm
				set -- $(write_job $wl $j)
				snap_drop dm
				out "dmchunk $c $wl $j $1"
				prod=$(awk -v a=$prod -v b=$1 'BEGIN { printf "%.6g", a * b }')
			done
		done
		note "dm-snapshot chunk $c sectors: product of the throughputs $prod"
		if awk -v a=$prod -v b=$best 'BEGIN { exit !(a > b) }'; then
			best=$prod
			BEST_CHUNK=$c
		fi
	done
	cfg_umount dm
	DM_CHUNK=$BEST_CHUNK
	out "dmchunk-chosen $DM_CHUNK"
}

# Write throughput and p99 latency: a fresh snapshot, the workload once
# (first writes), then again (rewrites of preserved blocks). Runs of the
# configurations alternate so drift hits each alike.
s_writes() { # s_writes "CFGS" "WORKLOADS" "JOBS"
	r=1
	while [ $r -le $RUNS ]; do
		for cfg in $1; do
			cfg_mount $cfg
			for wl in $2; do
				for j in $3; do
					drop_caches
					snap_take $cfg --no-tracking
					out "write $cfg $wl $j first $r $(write_job $wl $j)"
					out "write $cfg $wl $j rewrite $r $(write_job $wl $j)"
					snap_drop $cfg
				done
			done
			cfg_umount $cfg
		done
		r=$((r + 1))
	done
}

# Snapshot reads (untouched and overwritten regions), memory and store size
# after the same writes (the whole region written once, sequentially).
s_reads() {
	r=1
	while [ $r -le $RUNS ]; do
		for cfg in none zsn dm; do
			cfg_mount $cfg
			snap_take $cfg --no-tracking
			write_job seq 1 >/dev/null
			sleep 2
			set -- $(mem_kib)
			m1=$1 s1=$2
			store=$(snap_store $cfg)
			dev=$(snap_dev $cfg)
			ios_mark $ST/ios.mark
			set -- $(FIO_PREFIX="snap_run $cfg"; read_job $dev $COLD_OFF $COLD_LEN)
			out "read $cfg untouched $r $1"
			[ $r -eq 1 ] && ios_out read $cfg untouched
			ios_mark $ST/ios.mark
			set -- $(FIO_PREFIX="snap_run $cfg"; read_job $dev $HOT_OFF $HOT_LEN)
			out "read $cfg overwritten $r $1"
			[ $r -eq 1 ] && ios_out read $cfg overwritten
			# Smaller requests, one at a time: what the store's latency costs.
			ios_mark $ST/ios.mark
			set -- $(FIO_PREFIX="snap_run $cfg"; read_job $dev $HOT_OFF $HOT_LEN 64k)
			out "read $cfg overwritten64k $r $1"
			[ $r -eq 1 ] && ios_out read $cfg overwritten64k
			snap_drop $cfg
			# What the snapshot held: the same state with it and without it.
			set -- $(mem_kib)
			out "mem $cfg $r $((m1 - $1)) $((s1 - $2)) $store"
			cfg_umount $cfg
		done
		r=$((r + 1))
	done
}

# The frozen time of a take with 64 MiB of dirty page cache on the source.
s_frozen() {
	r=1
	while [ $r -le $RUNS ]; do
		for cfg in zsn dm; do
			cfg_mount $cfg
			dd if=/dev/zero of=$SRC/dirty.dat bs=1M count=64 2>/dev/null || fail "cannot dirty 64 MiB"
			snap_take $cfg --no-tracking
			out "frozen $cfg $r $FROZEN_MS $TAKE_MS"
			snap_drop $cfg
			rm -f $SRC/dirty.dat
			cfg_umount $cfg
		done
		r=$((r + 1))
	done
}

# blocks_compare NAME RUN REPORTED: the reported 4 KiB blocks against the
# known written set ($ST/known).
blocks_compare() {
	sort -u "$3" >$ST/rep.sorted
	known=$(wc -l <$ST/known)
	rep=$(wc -l <$ST/rep.sorted)
	missing=$(awk 'NR == FNR { r[$1] = 1; next } !($1 in r)' $ST/rep.sorted $ST/known | wc -l)
	extra=$(awk 'NR == FNR { k[$1] = 1; next } !($1 in k)' $ST/known $ST/rep.sorted | wc -l)
	out "track $1 $2 $known $rep $missing $extra"
}

# Change tracking without a snapshot: zsndriver tracks a disk from its first
# tracked session on (the session here is started and stopped at once);
# dm-era tracks what is written through its device. The same random writes
# (their blocks known from fio's log) then the same sequential ones; then
# what each reports against what was written. The driver is unloaded after
# each run: a tracked disk stays intercepted.
s_tracking() {
	r=1
	while [ $r -le $RUNS ]; do
		# dm-era, 4 KiB blocks like the writes
		note "tracking run $r: dm-era"
		dd if=/dev/zero of=/dev/vdd bs=1M count=1 conv=fsync 2>/dev/null || fail "cannot clear vdd"
		dm_create zera "0 $SECT era /dev/vdd /dev/vda 8" || fail "dmsetup create zera"
		mount -t ext4 /dev/mapper/zera $SRC || fail "mount zera"
		dmsetup message zera 0 checkpoint || fail "era checkpoint"
		era=$(dmsetup status zera | awk '{ print $6 }')
		drop_caches
		rm -f $ST/iolog
		set -- $(write_job rand 1 --write_iolog=$ST/iolog)
		out "trackwrite era rand $r $1 $2"
		benchtool iolog $FILE $ST/iolog | sort -u >$ST/known
		dmsetup message zera 0 take_metadata_snap || fail "era take_metadata_snap"
		era_invalidate --metadata-snapshot --written-since "$era" /dev/vdd >$ST/era.xml 2>$ST/era.err ||
			fail "era_invalidate: $(cat $ST/era.err)"
		dmsetup message zera 0 drop_metadata_snap || fail "era drop_metadata_snap"
		awk -F'"' '/<block / { print $2 } /<range / { for (b = $2; b < $4; b++) print b }' $ST/era.xml >$ST/rep.era
		blocks_compare era $r $ST/rep.era
		set -- $(write_job seq 1)
		out "trackwrite era seq $r $1 $2"
		umount $SRC
		dm_remove zera || fail "dmsetup remove zera"
		# zsndriver
		note "tracking run $r: zsndriver"
		cfg_mount zsn
		snap_take zsn
		snap_drop zsn
		drop_caches
		rm -f $ST/iolog
		set -- $(write_job rand 1 --write_iolog=$ST/iolog)
		out "trackwrite zsn rand $r $1 $2"
		benchtool iolog $FILE $ST/iolog | sort -u >$ST/known
		zsnctl --quiet records vda >/dev/null 2>&1 || fail "zsnctl records vda"
		benchtool journal "$(ls $STORE/state/journals/*.journal | head -n 1)" >$ST/rep.zsn ||
			fail "cannot read the journal"
		blocks_compare zsn $r $ST/rep.zsn
		set -- $(write_job seq 1)
		out "trackwrite zsn seq $r $1 $2"
		cfg_umount zsn
		zsn_reload
		r=$((r + 1))
	done
}

# Where the time of first writes goes: a system-wide profile of one run of
# each workload under a fresh zsndriver session and a fresh dm-snapshot,
# and the requests each disk served for it.
# perf_ready: false (noted) without perf in the guest; else lets perf see the
# kernel's symbols.
perf_ready() {
	command -v perf >/dev/null || { note "no perf in the guest: no profile"; return 1; }
	echo 0 >/proc/sys/kernel/kptr_restrict 2>/dev/null
	echo -1 >/proc/sys/kernel/perf_event_paranoid 2>/dev/null
	return 0
}
s_profile() {
	perf_ready || return 0
	for cfg in zsn dm; do
		cfg_mount $cfg
		for wl in seq.1 seq.4 rand.1; do
			snap_take $cfg --no-tracking
			ios_mark $ST/ios.mark
			(FIO_PREFIX="perf record -q -a -o $ST/perf.data --"; write_job ${wl%.*} ${wl#*.} >/dev/null)
			sleep 2
			ios_out firstwrite $cfg $wl
			snap_drop $cfg
			# The idle loop's samples (swapper) are left out; percentages
			# are of all samples.
			perf report -i $ST/perf.data --stdio --no-children --sort comm,sym --percent-limit 0.7 \
				2>/dev/null | grep -E '^ +[0-9.]+%' | grep -v ' swapper ' | head -n 25 | sed "s/^/PROFILE $cfg $wl /"
		done
		cfg_umount $cfg
	done
}

# Where a write to preserved blocks spends its time, without a session and
# with one: the second of two identical random runs (fio repeats its
# offsets), each profiled as s_profile does.
s_profile_rewrite() {
	perf_ready || return 0
	for cfg in none zsn; do
		cfg_mount $cfg
		snap_take $cfg --no-tracking
		write_job rand 1 >/dev/null
		(FIO_PREFIX="perf record -q -a -g -o $ST/perf.data --"; write_job rand 1 >/dev/null)
		snap_drop $cfg
		perf report -i $ST/perf.data --stdio --no-children --sort comm,sym --percent-limit 0.5 -g none \
			2>/dev/null | grep -E '^ +[0-9.]+%' | grep -v ' swapper ' | head -n 40 | sed "s/^/PROFILE $cfg rewrite /"
		perf report -i $ST/perf.data --stdio --children --sort sym --percent-limit 1 -g none \
			2>/dev/null | grep -E '^ +[0-9.]+%' | head -n 60 | sed "s/^/PROFILE-INCL $cfg rewrite /"
		cfg_umount $cfg
	done
}

# What the worker has to do for sequential first writes: the same bytes
# written to a file on the store disk by one job. Prints fio's figures.
plain_write_job() {
	fio_job seq-write.fio FILE=$STORE/plain.dat JOBS=1 PART=$REGION "$@"
	rm -f $STORE/plain.dat
}

# The speed table's rows in the VM: writes with and without a session (1 and 8 jobs),
# source reads with and without a session, snapshot reads, the agent's full
# backup against a plain read.
s_rows() {
	s_writes "none zsn" "rand seq" "1 8"
	s_row_reads
}
# The read rows alone: plain and intercepted source reads, snapshot reads,
# the full backup against a plain read of the whole source disk.
s_row_reads() {
	r=1
	while [ $r -le $RUNS ]; do
		cfg_mount zsn
		drop_caches
		set -- $(read_job /dev/vda $COLD_OFF $COLD_LEN 4k)
		out "rowread plain $r $1"
		snap_take zsn --no-tracking
		set -- $(read_job /dev/vda $COLD_OFF $COLD_LEN 4k)
		out "rowread intercepted $r $1"
		# 1 MiB reads of the cold range take a tenth of a second: four
		# passes over it make a figure that one slow request cannot move.
		set -- $(read_job /dev/vda $COLD_OFF $COLD_LEN 1M 4)
		out "rowread source1m $r $1"
		set -- $(FIO_PREFIX="snap_run zsn"; read_job /dev/zsn$SID $COLD_OFF $COLD_LEN 1M 4)
		out "rowread snapshot1m $r $1"
		zjson $ST/full.json backup full vda $STORE/full.img --session "$SID"
		out "rowbackup $r $(jget mib_per_s $ST/full.json)"
		note "backup $r: read $(jget read_seconds $ST/full.json) s, commit $(jget commit_seconds $ST/full.json) s"
		rm -f $STORE/full.img $STORE/full.img.zsnmeta
		snap_drop zsn
		drop_caches
		set -- $(read_job /dev/vda 0 $((SECT * 512)))
		out "rowplainread $r $1"
		set -- $(plain_write_job)
		out "rowplainwrite $r $1"
		cfg_umount zsn
		r=$((r + 1))
	done
}

# The worker row alone: sequential first writes by 8 writers on a fresh
# snapshot against plain writes of the same bytes to a file on the store
# disk, alternating. The writers cannot preserve faster than the one worker
# writes the copies, so their rate is a lower bound of the worker's; the
# store disk's requests during the job show every copy landed within it.
s_worker() {
	r=1
	while [ $r -le $RUNS ]; do
		cfg_mount zsn
		drop_caches
		snap_take zsn --no-tracking
		ios_mark $ST/ios.mark
		out "write zsn seq 8 first $r $(write_job seq 8)"
		ios_out firstwrite zsn seq.8
		snap_drop zsn
		drop_caches
		set -- $(plain_write_job)
		out "rowplainwrite $r $1"
		cfg_umount zsn
		r=$((r + 1))
	done
}
# Where the worker row's first writes spend the guest's time.
s_worker_profile() {
	perf_ready || return 0
	cfg_mount zsn
	snap_take zsn --no-tracking
	ios_mark $ST/ios.mark
	(FIO_PREFIX="perf record -q -a -o $ST/perf.data --"; write_job seq 1 >/dev/null)
	sleep 2
	ios_out firstwrite zsn seq.1
	snap_drop zsn
	perf report -i $ST/perf.data --stdio --no-children --sort comm,sym --percent-limit 0.5 \
		2>/dev/null | grep -E '^ +[0-9.]+%' | grep -v ' swapper ' | head -n 40 | sed "s/^/PROFILE zsn seq.1 /"
	# Each task's share of all samples, the idle loop's included.
	perf report -i $ST/perf.data --stdio --no-children --sort comm --percent-limit 0.5 \
		2>/dev/null | grep -E '^ +[0-9.]+%' | head -n 12 | sed "s/^/PROFILE-TASKS zsn seq.1 /"
	perf report -i $ST/perf.data --stdio --no-children --comm fio --sort dso,sym --percent-limit 0.25 \
		2>/dev/null | grep -E '^ +[0-9.]+%' | head -n 40 | sed "s/^/PROFILE-FIO zsn seq.1 /"
	# The same for the plain writes the row compares with.
	drop_caches
	(FIO_PREFIX="perf record -q -a -o $ST/perf.data --"; plain_write_job >/dev/null)
	perf report -i $ST/perf.data --stdio --no-children --sort comm --percent-limit 0.5 \
		2>/dev/null | grep -E '^ +[0-9.]+%' | head -n 12 | sed "s/^/PROFILE-TASKS plain /"
	perf report -i $ST/perf.data --stdio --no-children --comm fio --sort dso,sym --percent-limit 0.25 \
		2>/dev/null | grep -E '^ +[0-9.]+%' | head -n 40 | sed "s/^/PROFILE-FIO plain /"
	cfg_umount zsn
}

# Where the full backup spends the guest's time: the command's whole run,
# system-wide, by task and by symbol, the read of the whole source disk it
# is compared with beside it. The region holds fio's data first, as after
# the write rows (laid out, it is zeros: holes to the backup).
s_backup_profile() {
	perf_ready || return 0
	cfg_mount zsn
	write_job seq 1 >/dev/null
	snap_take zsn --no-tracking
	drop_caches
	perf record -q -a -o $ST/perf.data -- zsnctl --quiet --json backup full vda $STORE/full.img --session "$SID" \
		>$ST/full.json 2>$ST/zerr || fail "zsnctl backup full: $(tr '\n' ' ' <$ST/zerr)"
	out "rowbackup 1 $(jget mib_per_s $ST/full.json)"
	note "backup: $(jget data_bytes $ST/full.json) data bytes, read $(jget read_seconds $ST/full.json) s, commit $(jget commit_seconds $ST/full.json) s"
	rm -f $STORE/full.img $STORE/full.img.zsnmeta
	# The backup's reads alone: three readers of 4 MiB, each a third.
	third=$((SECT * 512 / 3 / 4194304 * 4194304))
	drop_caches
	set -- $(FIO_PREFIX="snap_run zsn"; fio_job seq-read.fio FILE=/dev/zsn$SID OFFSET=0 SIZE=$third BS=4M LOOPS=1 \
		--numjobs=3 --group_reporting --offset_increment=$third)
	note "backup's reads alone (3 readers of 4 MiB): $(($1 / 1024)) MiB/s"
	snap_drop zsn
	perf report -i $ST/perf.data --stdio --no-children --sort comm --percent-limit 0.5 \
		2>/dev/null | grep -E '^ +[0-9.]+%' | head -n 12 | sed "s/^/PROFILE-TASKS backup /"
	perf report -i $ST/perf.data --stdio --no-children --sort comm,dso,sym --percent-limit 0.4 \
		2>/dev/null | grep -E '^ +[0-9.]+%' | grep -v ' swapper ' | head -n 50 | sed "s/^/PROFILE backup /"
	drop_caches
	(FIO_PREFIX="perf record -q -a -o $ST/perf.data --"; set -- $(read_job /dev/vda 0 $((SECT * 512))); out "rowplainread 1 $1")
	perf report -i $ST/perf.data --stdio --no-children --sort comm,dso,sym --percent-limit 0.5 \
		2>/dev/null | grep -E '^ +[0-9.]+%' | grep -v ' swapper ' | head -n 20 | sed "s/^/PROFILE plainread /"
	cfg_umount zsn
}

# The full backup with the daemon on each SHA-256 code path of libcrypto
# (OPENSSL_ia32cap): under TCG their costs differ from a real processor's.
restart_daemon() {
	stop_daemon
	start_daemon
}
s_sha_paths() {
	note "cpu flags: $(grep -m1 '^flags' /proc/cpuinfo | tr ' ' '\n' | grep -E '^(sha_ni|avx2|avx|ssse3|avx512f)$' | tr '\n' ' ')"
	cfg_mount zsn
	write_job seq 1 >/dev/null
	for cap in default ":~0x20000000" ":~0x20000020" "~0x1000000000000000:~0x20000020" "$TCG_SHA_CAP"; do
		if [ $cap = default ]; then unset OPENSSL_ia32cap; else export OPENSSL_ia32cap=$cap; fi
		restart_daemon
		snap_take zsn --no-tracking
		drop_caches
		zjson $ST/full.json backup full vda $STORE/full.img --session "$SID"
		note "sha $cap: $(jget mib_per_s $ST/full.json) MiB/s, read $(jget read_seconds $ST/full.json) s, commit $(jget commit_seconds $ST/full.json) s"
		rm -f $STORE/full.img $STORE/full.img.zsnmeta
		snap_drop zsn
	done
	[ "$ACCEL" = tcg ] && export OPENSSL_ia32cap="$TCG_SHA_CAP" || unset OPENSSL_ia32cap
	restart_daemon
	cfg_umount zsn
}

T0=$(date +%s)
echo "BENCH-GUEST: mode $MODE, $RUNS runs, region $REGION_MIB MiB, $(nproc) cpus"
out "machine $(nproc) $(uname -r)"
s_peer_writes() { s_writes "none zsn dm" "seq rand" "1 4"; }
case $MODE in
peers) : "${SECTIONS:=dm_chunk peer_writes reads frozen profile tracking}" ;;
rows) : "${SECTIONS:=rows}" ;;
*) fail "unknown mode $MODE" ;;
esac
# A section that does not finish in its time is a hang: the blocked tasks'
# stacks go to the console and the run ends.
watchdog() { # watchdog SECONDS NAME
	sleep "$1"
	echo "BENCH-GUEST: FAIL section $2 did not finish in $1 s; blocked tasks follow"
	echo w >/proc/sysrq-trigger
	sleep 2
	dmesg | tail -n 150
	kill -KILL $MAIN
}
MAIN=$$
for s in $SECTIONS; do
	echo "NOTE section $s"
	t=$(date +%s)
	watchdog $((600 + RUNS * 1200)) $s &
	wpid=$!
	s_$s
	kill $wpid 2>/dev/null
	echo "NOTE section $s: $(($(date +%s) - t)) s"
done
echo "NOTE guest time $(($(date +%s) - T0)) s"
zsnctl --quiet unload >/dev/null 2>&1
echo "=== dmesg"
dmesg | tail -n 80
echo "BENCH-GUEST: DONE"

# Benchmark section of the guest suite (sourced by suite.sh, inside its
# step, with its helpers): prints figures, asserts nothing about them.
# Direct writes to a file on the ext4 source with no session, with a
# session whose blocks all take their first write (a fresh session per
# run), and with a session whose blocks are all preserved already (the
# same region written again); reads of the snapshot device against the
# source device; the module's size and freeze times. Medians of 3 runs.
BF=$SRC/bench.dat
RUNS=3
dd if=/dev/zero of=$BF bs=1M count=64 conv=fsync 2>/dev/null || die "cannot lay out $BF"
sync

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# KiB/s of one fio run (field 48: write bandwidth, 7: read, terse v3).
# $FIO_RUN, when set, runs fio (as_owner ID for the snapshot device).
FIO_RUN=""
fio_kib() { # fio_kib FIELD FIO_ARGS...
	field=$1
	shift
	rm -f $ST/bench.out
	if ! $FIO_RUN fio --eta=never --output-format=terse --terse-version=3 --output=$ST/bench.out \
		--ioengine=psync --direct=1 --name=bench "$@" 2>$ST/bench.err; then
		echo "failed: $(cat $ST/bench.err $ST/bench.out 2>/dev/null | grep -o 'error=.*' | head -n 1)" >>$ST/bench.notes
		echo 0
		return
	fi
	awk -F';' -v f=$field 'NF > 100 { print $f; exit }' $ST/bench.out
}

SEQ="--filename=$BF --rw=write --bs=1M --size=64M --end_fsync=1"
RAND="--filename=$BF --rw=randwrite --bs=4k --size=16M --randrepeat=0 --end_fsync=1"

bench_start() {
	zjson $ST/bstart.json start vda1
	jget id $ST/bstart.json >$ST/bench.id
	jget frozen_ms $ST/bstart.json >>$ST/bench.frozen
}
bench_stop() {
	zjson $ST/bstop.json stop "$(cat $ST/bench.id)"
	jget backing_bytes $ST/bstop.json >>$ST/bench.backing.$1
}

for w in SEQ RAND; do
	eval args=\$$w
	: >$ST/b.none
	: >$ST/b.first
	: >$ST/b.kept
	i=0
	while [ $i -lt $RUNS ]; do
		fio_kib 48 $args >>$ST/b.none
		i=$((i + 1))
	done
	i=0
	while [ $i -lt $RUNS ]; do
		bench_start
		fio_kib 48 $args >>$ST/b.first
		bench_stop $w
		i=$((i + 1))
	done
	bench_start
	fio_kib 48 $args >/dev/null
	i=0
	while [ $i -lt $RUNS ]; do
		fio_kib 48 $args >>$ST/b.kept
		i=$((i + 1))
	done
	bench_stop kept
	eval "${w}_none=$(median <$ST/b.none) ${w}_first=$(median <$ST/b.first) ${w}_kept=$(median <$ST/b.kept)"
done

# Reads: the source device, then the snapshot device of a session.
: >$ST/b.src
: >$ST/b.snap
READ="--rw=read --bs=1M --size=128M"
i=0
while [ $i -lt $RUNS ]; do
	fio_kib 7 --filename=/dev/vda1 $READ >>$ST/b.src
	i=$((i + 1))
done
bench_start
bid=$(cat $ST/bench.id)
[ -b /dev/zsn$bid ] || die "no node /dev/zsn$bid"
: >$ST/bench.notes
FIO_RUN="as_owner $bid"
i=0
while [ $i -lt $RUNS ]; do
	fio_kib 7 --filename=/dev/zsn$bid $READ >>$ST/b.snap
	i=$((i + 1))
done
FIO_RUN=""
snap_note=$(head -n 1 $ST/bench.notes)
# The agent's own read of the whole snapshot (image writing and hashing
# included), from the owner task.
zjson $ST/bfull.json backup full vda1 $STORE/bench.img --session "$bid"
bench_stop read
rm -f $STORE/bench.img $STORE/bench.img.zsnmeta $BF
src_read=$(median <$ST/b.src)
snap_read=$(median <$ST/b.snap)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "BENCH  workload                          MiB/s   x no session"
for w in SEQ RAND; do
	eval n=\$${w}_none f=\$${w}_first k=\$${w}_kept
	[ $w = SEQ ] && label="sequential 1 MiB direct writes" || label="random 4 KiB direct writes"
	printf "BENCH  %-30s none   %8s   1.00\n" "$label" "$(mib $n)"
	printf "BENCH  %-30s first  %8s   %s\n" "$label" "$(mib $f)" "$(ratio $f $n)"
	printf "BENCH  %-30s kept   %8s   %s\n" "$label" "$(mib $k)" "$(ratio $k $n)"
done
printf "BENCH  %-37s %8s   1.00\n" "sequential 1 MiB reads of vda1" "$(mib $src_read)"
printf "BENCH  %-37s %8s   %s %s\n" "sequential 1 MiB reads of zsn$bid" "$(mib $snap_read)" "$(ratio $snap_read $src_read)" \
	"${snap_note:+($snap_note)}"
printf "BENCH  %-37s %8s\n" "zsnctl backup full of zsn$bid" "$(jget mib_per_s $ST/bfull.json)"
printf "BENCH  backing file after a first-write run: seq %s bytes, rand %s bytes\n" \
	"$(median <$ST/bench.backing.SEQ)" "$(median <$ST/bench.backing.RAND)"
printf "BENCH  frozen at start (median of %s): %s ms\n" "$(wc -l <$ST/bench.frozen)" "$(median <$ST/bench.frozen)"

# The frozen time of a start with 64 MiB of dirty page cache on the source:
# the start writes it back before it freezes, the freeze writes what is left.
: >$ST/bench.frozen.dirty
i=0
while [ $i -lt $RUNS ]; do
	dd if=/dev/zero of=$SRC/dirty bs=1M count=64 2>/dev/null || die "cannot dirty 64 MiB"
	zjson $ST/bstart.json start vda1
	jget frozen_ms $ST/bstart.json >>$ST/bench.frozen.dirty
	jget id $ST/bstart.json >$ST/bench.id
	bench_stop dirty
	rm -f $SRC/dirty
	sync
	i=$((i + 1))
done
printf "BENCH  frozen at start with 64 MiB dirty (median of %s): %s ms\n" "$RUNS" "$(median <$ST/bench.frozen.dirty)"

# What a session holds in kernel memory on a 4 GiB device (vdb, when the
# harness attached it): kernel memory outside the page cache, with caches
# dropped, before the session, with it and no writes, and after 10% of the
# device was overwritten (once the worker had time to drain its queue).
kmem_kib() {
	sync
	echo 3 >/proc/sys/vm/drop_caches
	awk '/^MemTotal:/ { t = $2 } /^MemFree:/ { f = $2 } /^Buffers:/ { b = $2 } /^Cached:/ { c = $2 }
		END { print t - f - b - c }' /proc/meminfo
}
if [ -b /dev/vdb ]; then
	mkdir -p /mnt/big
	mkfs.ext4 -q -F -E lazy_itable_init=1,lazy_journal_init=1 /dev/vdb || die "mkfs.ext4 /dev/vdb"
	mount -t ext4 /dev/vdb /mnt/big || die "mount vdb"
	big_mib=$(($(cat /sys/block/vdb/size) / 2048))
	tenth=$((big_mib / 10))
	dd if=/dev/zero of=/mnt/big/fill bs=1M count=$tenth conv=fsync 2>/dev/null || die "cannot lay out /mnt/big/fill"
	m0=$(kmem_kib)
	zjson $ST/bstart.json start vdb
	jget id $ST/bstart.json >$ST/bench.id
	m1=$(kmem_kib)
	fio --eta=never --output=$ST/big.out --ioengine=psync --direct=1 --name=big --filename=/mnt/big/fill \
		--rw=write --bs=1M --size=${tenth}M --end_fsync=1 >/dev/null 2>&1 || die "fio on /mnt/big/fill failed"
	sleep 5
	m2=$(kmem_kib)
	bench_stop big
	umount /mnt/big
	printf "BENCH  session on a %s MiB device: %s KiB with no writes, %s KiB after %s MiB (10%%) overwritten; backing file %s bytes\n" \
		"$big_mib" "$((m1 - m0))" "$((m2 - m0))" "$tenth" "$(cat $ST/bench.backing.big)"
fi
printf "BENCH  module: %s bytes resident (lsmod: %s)\n" "$(cat /sys/module/zsndriver/coresize)" \
	"$(grep '^zsndriver ' /proc/modules | cut -d' ' -f1-3)"

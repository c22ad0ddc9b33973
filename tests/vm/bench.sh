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
[ -b /dev/zsn$bid ] || mknod /dev/zsn$bid b 121 "$bid"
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
printf "BENCH  %-37s %8s\n" "zsnctl backup full of zsn$bid" "$(jget mb_per_s $ST/bfull.json)"
printf "BENCH  backing file after a first-write run: seq %s bytes, rand %s bytes\n" \
	"$(median <$ST/bench.backing.SEQ)" "$(median <$ST/bench.backing.RAND)"
printf "BENCH  frozen at start (median of %s): %s ms\n" "$(wc -l <$ST/bench.frozen)" "$(median <$ST/bench.frozen)"
printf "BENCH  module: %s bytes resident (lsmod: %s)\n" "$(cat /sys/module/zsndriver/coresize)" \
	"$(grep '^zsndriver ' /proc/modules | cut -d' ' -f1-3)"

#!/bin/sh
# Runs the benchmarks and prints one line per figure: NAME MEASURED GOAL.
#
#   ./scripts/bench.sh [--runs N] [--region MIB] [--kernel RELEASE] [--kvm]
#                      [--vm | --peers]
#
#   (no mode)   builds Release into build-rel/, runs every benchmark in
#               bench/ on the kernel model, prints the rows of the table
#               below (each a median of several rounds in one process run,
#               the compared cases side by side) and writes bench/RESULTS.md
#               (about 3 minutes; --vm about 9, --peers about 17, under TCG)
#   --vm        the same rows measured with fio on the real module in one
#               QEMU guest boot; the VM section of bench/RESULTS.md
#   --peers     bench/vm's comparison, in one guest boot, of no snapshot,
#               a zsndriver snapshot and a device-mapper snapshot (and of
#               zsndriver's change records against dm-era): writes
#               bench/vm/RESULTS.md and bench/vm/write-throughput.png
#   --runs N    runs of each VM figure, and process runs of each model
#               row's benchmark (default 3); medians are printed
#   --region MIB  the region the VM's write jobs cover (default 128)
#   --sections a,b  only these sections of the guest's mode (bench/vm/guest.sh)
#   --kvm       run the guest under KVM (default TCG, as the VM suite: KVM
#               does not boot the guest on every host, e.g. nested)
#
# Benchmarks are never part of the tests.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
T0=$(date +%s)

# ---- the rows ---------------------------------------------------------------
# One line per row: name, goal (ratio, at least), the model benchmark that
# measures it and how its figure is read, and the VM figure. Adjust here when
# benchmarks are renamed or added.
#   row:KEY                      a "ROW KEY RATIO" line the program prints
#   gb:NAME:FIELD                FIELD of Google Benchmark NAME's median
#   gbratio:NAME_A:NAME_B:FIELD  FIELD of A's median over FIELD of B's
#   (NAME matches a benchmark whose name starts with it)
# VM figures are ratios of medians of the guest's RESULT lines, named in
# vm_row below.
ROWS='
preserved_writes  0.95 write_path_bench row:preserved_writes
first_writes      0.5  write_path_bench row:first_writes
writers8          0.9  write_path_bench row:writers8
source_reads      0.95 write_path_bench row:source_reads
untouched_reads   0.9  write_path_bench row:untouched_reads
worker            0.8  worker_bench     gbratio:BM_WorkerStream:BM_PlainPositionalWrites:bytes_per_second
full_backup       0.8  agent_bench      gb:BM_FullBackup/writers:0/:vs_plain_read
'
# What each row compares, for the report.
row_title() {
	case $1 in
	preserved_writes) echo "writes to preserved blocks / no session" ;;
	first_writes) echo "first writes / no session" ;;
	writers8) echo "8 writers with a session / without" ;;
	source_reads) echo "source reads through an intercepted disk / a disk without the driver" ;;
	untouched_reads) echo "snapshot reads of untouched blocks / source reads" ;;
	worker) echo "worker / plain positional writes of the same pieces" ;;
	full_backup) echo "full backup without writers / plain sequential read" ;;
	*) echo "$1" ;;
	esac
}
# Arguments each model benchmark gets (repetitions, interleaved, give the
# medians of Google Benchmark programs).
bench_args() {
	case $1 in
	worker_bench) echo "--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true" ;;
	chunk_bench | records_bench | start_bench) echo "--benchmark_min_time=0.2" ;;
	*) echo "" ;;
	esac
}
# The VM figure of a row: "NUMERATOR DENOMINATOR" as keys of the medians
# the guest's rows mode gives (see vm_medians).
vm_row() {
	case $1 in
	preserved_writes) echo "write.zsn.rand.1.rewrite write.none.rand.1.rewrite" ;;
	first_writes) echo "write.zsn.rand.1.first write.none.rand.1.first" ;;
	writers8) echo "write.zsn.rand.8.rewrite write.none.rand.8.rewrite" ;;
	source_reads) echo "rowread.intercepted rowread.plain" ;;
	untouched_reads) echo "rowread.snapshot1m rowread.source1m" ;;
	worker) echo "write.zsn.seq.8.first rowplainwrite" ;;
	full_backup) echo "rowbackup rowplainread" ;;
	esac
}

# ---- arguments --------------------------------------------------------------
MODE=model RUNS=3 REGION=128 KERNEL="" KVM=0 SECTIONS=""
while [ $# -gt 0 ]; do
	case "$1" in
	--vm) MODE=vm ;;
	--peers) MODE=peers ;;
	--runs) RUNS=$2; shift ;;
	--runs=*) RUNS=${1#*=} ;;
	--region) REGION=$2; shift ;;
	--region=*) REGION=${1#*=} ;;
	--kernel) KERNEL=$2; shift ;;
	--kernel=*) KERNEL=${1#*=} ;;
	--kvm) KVM=1 ;;
	--sections) SECTIONS=$2; shift ;;
	--sections=*) SECTIONS=${1#*=} ;;
	-h | --help) sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
	*) echo "bench: unknown argument $1 (see --help)" >&2; exit 2 ;;
	esac
	shift
done

say() { echo "bench: $*" >&2; }
die() { echo "bench: $*" >&2; exit 1; }
. "$ROOT/scripts/vm/host.sh"

machine() {
	cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
	echo "${cpu:-unknown CPU}, $(nproc) cores"
}

# median: of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b > 0) printf "%.3f", a / b; else printf "n/a" }'; }
meets() { awk -v m="$1" -v g="$2" 'BEGIN { if (m == "n/a") print "?"; else if (m + 0 >= g + 0) print "yes"; else print "no" }'; }

# replace_section FILE NAME: replaces the part of FILE between the markers
# <!-- NAME --> and <!-- /NAME --> with standard input (appends it when
# FILE has no such part).
replace_section() {
	new=$(mktemp)
	{
		echo "<!-- $2 -->"
		cat
		echo "<!-- /$2 -->"
	} >"$new"
	if [ -f "$1" ] && grep -q "^<!-- $2 -->\$" "$1"; then
		awk -v name="$2" -v new="$new" '
			$0 == "<!-- " name " -->" { while ((getline l < new) > 0) print l; skip = 1; next }
			$0 == "<!-- /" name " -->" { skip = 0; next }
			!skip' "$1" >"$1.tmp"
		mv "$1.tmp" "$1"
	else
		[ -f "$1" ] || printf '# Benchmark results\n\nWritten by scripts/bench.sh; the goals are ratios to reach at least.\n' >"$1"
		{
			echo
			cat "$new"
		} >>"$1"
	fi
	rm -f "$new"
}

# ---- model ------------------------------------------------------------------

# gb_field JSON NAME FIELD: FIELD of the median aggregate of the benchmark
# whose name starts with NAME.
gb_field() {
	awk -v want="$2" -v field="$3" '
		/"name":/ { n = $0; sub(/^[^:]*: *"/, "", n); sub(/",?[[:space:]]*$/, "", n)
			hit = index(n, want) == 1 && n ~ /_median$/ }
		hit && index($0, "\"" field "\":") { v = $0; sub(/^[^:]*: */, "", v); sub(/,[[:space:]]*$/, "", v); print v; exit }' "$1"
}

model_figure() { # model_figure PROGRAM HOW [RUN]
	out=$OUTDIR/$1${3:+.$3}.txt json=$OUTDIR/$1${3:+.$3}.json
	case $2 in
	row:*) awk -v k="${2#row:}" '$1 == "ROW" && $2 == k { print $3; exit }' "$out" ;;
	gb:*)
		sel=${2#gb:}
		gb_field "$json" "${sel%:*}" "${sel##*:}"
		;;
	gbratio:*)
		sel=${2#gbratio:}
		a=${sel%%:*} rest=${sel#*:}
		b=${rest%%:*} f=${rest#*:}
		ratio "$(gb_field "$json" "$a" "$f")" "$(gb_field "$json" "$b" "$f")"
		;;
	esac
}

run_model() {
	"$ROOT/scripts/setup.sh" >/dev/null
	BUILD=$ROOT/build-rel
	OUTDIR=$BUILD/bench-out
	say "building Release into $BUILD"
	mkdir -p "$BUILD"
	cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >"$BUILD/bench-build.log" 2>&1 ||
		{ tail -n 20 "$BUILD/bench-build.log" >&2; die "cmake failed"; }
	progs=""
	for src in "$ROOT"/bench/*_bench.cpp; do
		progs="$progs $(basename "$src" .cpp)"
	done
	[ -n "$progs" ] || die "no benchmarks in bench/"
	# shellcheck disable=SC2086
	cmake --build "$BUILD" -j 8 --target $progs >>"$BUILD/bench-build.log" 2>&1 ||
		{ tail -n 30 "$BUILD/bench-build.log" >&2; die "the benchmarks did not build (is libbenchmark-dev installed?)"; }
	rm -rf "$OUTDIR"
	mkdir -p "$OUTDIR"
	# A row's program runs RUNS times, each a process of its own: where
	# the host puts a model disk's threads moves a whole process's figures
	# (the rounds inside one run share that placement), so the row is the
	# median of the runs, and their range is shown beside it.
	row_progs=$(echo "$ROWS" | awk 'NF { print $3 }' | sort -u)
	for p in $progs; do
		n=1
		echo "$row_progs" | grep -qx "$p" && n=$RUNS
		k=1
		while [ $k -le $n ]; do
			say "running $p, run $k of $n (output in $OUTDIR/$p.$k.txt)"
			t=$(date +%s)
			# shellcheck disable=SC2046
			(cd "$OUTDIR" && "$BUILD/$p" $(bench_args "$p") --benchmark_out="$OUTDIR/$p.$k.json" \
				--benchmark_out_format=json >"$OUTDIR/$p.$k.txt" 2>&1) ||
				die "$p failed: $(tail -n 5 "$OUTDIR/$p.$k.txt")"
			say "  $p: $(($(date +%s) - t)) s"
			k=$((k + 1))
		done
	done
	table=$OUTDIR/rows.txt
	: >"$table"
	echo "$ROWS" | while read -r name goal prog how; do
		[ -n "$name" ] || continue
		runs=$(k=1; while [ -f "$OUTDIR/$prog.$k.txt" ]; do
			model_figure "$prog" "$how" $k | awk '$1 + 0 == $1 { printf "%.3f\n", $1 }'
			k=$((k + 1))
		done)
		m=$(echo "$runs" | median)
		[ -n "$m" ] || m=n/a
		range=$(echo "$runs" | sort -g | awk 'NF { v[++n] = $1 } END { if (n) printf "%s-%s", v[1], v[n]; else printf "n/a" }')
		printf '%s %s %s %s\n' "$name" "$m" "$goal" "$range" >>"$table"
		printf '%s %s %s\n' "$name" "$m" "$goal"
	done
	{
		echo "## On the kernel model"
		echo
		echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(machine), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)."
		echo "Each run's figure is a median of several rounds in one process, the compared cases side by side;"
		echo "a row is the median of $RUNS such runs, each its own process, and the runs' range is beside it."
		echo
		echo "| row | figure | measured | runs | goal | met |"
		echo "|---|---|---|---|---|---|"
		while read -r name m goal range; do
			echo "| $name | $(row_title "$name") | $m | $range | ≥ $goal | $(meets "$m" "$goal") |"
		done <"$table"
	} | replace_section "$ROOT/bench/RESULTS.md" model
	say "wrote bench/RESULTS.md; wall time $(($(date +%s) - T0)) s"
}

# ---- VM -----------------------------------------------------------------------

# boot_guest MODE: builds the module, the guest zsnctl, the helper, the disks
# and the initramfs, boots the guest with the benchmark and leaves its
# console in $LOG.
boot_guest() {
	"$ROOT/scripts/setup.sh" >/dev/null
	install_missing qemu-system-x86 busybox-static fio e2fsprogs cpio gzip kmod binutils gcc libc6-dev dmsetup \
		thin-provisioning-tools linux-perf gnuplot-nox
	pick_kernel
	OUT=$ROOT/build/bench-vm
	mkdir -p "$OUT"
	WORK=$(mktemp -d "$OUT/work.XXXXXX")
	trap 'rm -rf "$WORK"' EXIT
	trap 'exit 130' INT TERM
	mkdir -p "$WORK/files"

	say "building the module for $KERNEL"
	"$ROOT/scripts/build-module.sh" "$KERNEL" >"$WORK/build-module.out" 2>"$WORK/build-module.log" ||
		{ tail -n 30 "$WORK/build-module.log" >&2; die "scripts/build-module.sh failed"; }
	KO=$(tail -n 1 "$WORK/build-module.out")
	say "building the guest zsnctl"
	GUEST=$ROOT/build-guest
	{ cmake -S "$ROOT" -B "$GUEST" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-static >"$WORK/zsnctl.log" 2>&1 &&
		cmake --build "$GUEST" -j 8 --target zsnctl >>"$WORK/zsnctl.log" 2>&1; } ||
		{ tail -n 30 "$WORK/zsnctl.log" >&2; die "the static zsnctl did not build"; }
	gcc -static -O2 -Wall -Wextra -Werror -o "$WORK/benchtool" "$ROOT/bench/vm/benchtool.c" ||
		die "bench/vm/benchtool.c did not build"
	cp "$ROOT"/bench/vm/*.sh "$ROOT"/bench/vm/*.fio "$WORK/files/"
	tools="benchtool=$WORK/benchtool era_invalidate"
	perf=$(command -v perf || true)
	[ -n "$perf" ] && tools="$tools perf=$perf"
	GUEST_INIT=$ROOT/bench/vm/init EXTRA_MODULES="dm_snapshot dm_era" EXTRA_TOOLS="$tools" \
		"$ROOT/scripts/vm/initramfs.sh" "$WORK/initramfs.cpio.gz" "$KERNEL" "$KO" "$GUEST/zsnctl" - "$WORK/files"

	src_mib=$((REGION + 128 + 512))
	truncate -s ${src_mib}M "$WORK/src.img"
	truncate -s $((REGION * 2 + 1024))M "$WORK/store.img"
	truncate -s $((REGION * 2 + 1024))M "$WORK/cow.img"
	truncate -s 256M "$WORK/era.img"
	disks=""
	for d in src store cow era; do
		disks="$disks -drive file=$WORK/$d.img,if=none,id=$d,format=raw,discard=unmap -device virtio-blk-pci,drive=$d"
	done
	# 4 cpus: the 4- and 8-job figures need more than one or two.
	if [ $KVM -eq 1 ]; then
		ACCEL="-accel kvm -cpu host" ACCEL_NAME=KVM TIMEOUT=$((1800 + RUNS * 600))
	else
		ACCEL="-accel tcg -cpu max" ACCEL_NAME=TCG TIMEOUT=$((1800 + RUNS * 1800))
	fi
	SMP=4
	LOG=$OUT/console-$1.log
	say "booting $KERNEL ($ACCEL_NAME, $SMP cpus, timeout $TIMEOUT s); console in $LOG (while it runs: $LOG.raw)"
	T1=$(date +%s)
	set +e
	# shellcheck disable=SC2086
	timeout -k 10 "$TIMEOUT" qemu-system-x86_64 $ACCEL -smp $SMP -m 3072 -no-reboot \
		-display none -monitor none -serial "file:$LOG.raw" -nic none \
		-kernel "$VMLINUZ" -initrd "$WORK/initramfs.cpio.gz" $disks \
		-append "console=ttyS0 loglevel=4 panic=-1 zsn.mode=$1 zsn.runs=$RUNS zsn.region=$REGION zsn.accel=$(echo $ACCEL_NAME | tr A-Z a-z)${SECTIONS:+ zsn.sections=$SECTIONS}" \
		</dev/null >"$OUT/qemu-$1.log" 2>&1
	set -e
	tr -d '\r' <"$LOG.raw" >"$LOG"
	GUEST_SECONDS=$(($(date +%s) - T1))
	grep -E '^(NOTE|BENCH-GUEST)' "$LOG" >&2 || true
	grep -q '^BENCH-GUEST: DONE$' "$LOG" || { tail -n 40 "$LOG" >&2; die "the guest benchmark did not finish (console in $LOG)"; }
	if ! "$ROOT/scripts/vm/check-log.sh" "$LOG" >"$OUT/complaints-$1.txt"; then
		say "the guest kernel complained (see $OUT/complaints-$1.txt):"
		head -n 20 "$OUT/complaints-$1.txt" >&2
	fi
	GUEST_KERNEL=$(awk '$1 == "RESULT" && $2 == "machine" { print $4; exit }' "$LOG")
	GUEST_CPUS=$(awk '$1 == "RESULT" && $2 == "machine" { print $3; exit }' "$LOG")
}

# vm_medians: "KEY MEDIAN" for every figure of the guest's RESULT lines
# (write throughput KiB/s as write.CFG.WL.JOBS.PHASE, its p99 as
# p99.CFG.WL.JOBS.PHASE, and so on), medians over the runs.
vm_medians() {
	awk '$1 == "RESULT" {
		if ($2 == "write") { k = $3 "." $4 "." $5 "." $6; print "write." k, $8; print "p99." k, $9 }
		else if ($2 == "read") print "read." $3 "." $4, $6
		else if ($2 == "mem") { print "kmem." $3, $5; print "slab." $3, $6; print "store." $3, $7 }
		else if ($2 == "frozen") { print "frozen." $3, $5; print "take." $3, $6 }
		else if ($2 == "track") { print "track.known." $3, $5; print "track.reported." $3, $6;
			print "track.missing." $3, $7; print "track.extra." $3, $8 }
		else if ($2 == "trackwrite") { print "trackwrite." $3 "." $4, $6; print "trackp99." $3 "." $4, $7 }
		else if ($2 == "rowread") print "rowread." $3, $5
		else if ($2 == "rowbackup") print "rowbackup", $4 * 1024
		else if ($2 == "rowplainread" || $2 == "rowplainwrite") print $2, $4
		else if ($2 == "dmchunk") print "dmchunk." $3 "." $4 "." $5, $6
		else if ($2 == "dmchunk-chosen") print "dmchunk", $3
	}' "$LOG" | sort -k1,1 -s | awk '
		function flush() { if (n) { m = int((n + 1) / 2); print key, v[m] } }
		$1 != key { flush(); key = $1; n = 0 }
		{ v[++n] = $2; for (i = n; i > 1 && v[i - 1] > v[i]; i--) { t = v[i]; v[i] = v[i - 1]; v[i - 1] = t } }
		END { flush() }' >"$MED"
}
med() { awk -v k="$1" '$1 == k { print $2; exit }' "$MED"; }
mibs() { awk -v k="$1" 'BEGIN { if (k == "") print "n/a"; else printf "%.1f", k / 1024 }'; }

run_vm() {
	boot_guest rows
	MED=$OUT/medians-rows.txt
	vm_medians
	table=$OUT/rows-vm.txt
	: >"$table"
	echo "$ROWS" | while read -r name goal prog how; do
		[ -n "$name" ] || continue
		set -- $(vm_row "$name")
		printf '%s %s %s\n' "$name" "$(ratio "$(med "$1")" "$(med "$2")")" "$goal" | tee -a "$table"
	done
	{
		echo "## In a VM, the real module, fio"
		echo
		echo "$(date -u '+%Y-%m-%d %H:%M UTC'), host $(machine); guest $GUEST_KERNEL under QEMU ($ACCEL_NAME, $GUEST_CPUS cpus), virtio disks backed by"
		echo "sparse files on the host; commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown). Medians of $RUNS runs in one boot;"
		echo "the write jobs are bench/vm's (4 KiB random over a $REGION MiB region, 8 writers: 8 jobs)."
		echo
		echo "| row | figure | measured | compared | goal | met |"
		echo "|---|---|---|---|---|---|"
		while read -r name m goal; do
			set -- $(vm_row "$name")
			echo "| $name | $(row_title "$name") | $m | $1 / $2 | ≥ $goal | $(meets "$m" "$goal") |"
		done <"$table"
		echo
		echo "The worker row in the VM is sequential first writes by 8 writers (every block preserved by the one"
		echo "worker, whose copies all reach the store disk within the job: the writers cannot go faster than it,"
		echo "so this is a lower bound of the worker's rate) against plain 1 MiB writes of the same bytes, one job,"
		echo "to a file on the store disk; the full-backup row is \`zsnctl backup full\` against a 1 MiB fio read"
		echo "of the whole source disk. Under TCG the guest's daemon hashes with libcrypto's plain x86-64 SHA-256"
		echo "(OPENSSL_ia32cap): TCG runs libcrypto's AVX2 code, its choice for this processor, at a third of that speed."
	} | replace_section "$ROOT/bench/RESULTS.md" vm
	say "wrote bench/RESULTS.md; wall time $(($(date +%s) - T0)) s (guest $GUEST_SECONDS s)"
}

run_peers() {
	boot_guest peers
	MED=$OUT/medians-peers.txt
	vm_medians
	"$ROOT/bench/vm/report.sh" "$MED" "$LOG" "$ROOT/bench/vm" "$(machine)" "$GUEST_KERNEL" "$ACCEL_NAME" \
		"$GUEST_CPUS" "$RUNS" "$REGION" "$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
	say "wrote bench/vm/RESULTS.md and bench/vm/write-throughput.png; wall time $(($(date +%s) - T0)) s (guest $GUEST_SECONDS s)"
}

case $MODE in
model) run_model ;;
vm) run_vm ;;
peers) run_peers ;;
esac

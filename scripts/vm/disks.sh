#!/bin/sh
# Makes the guest's virtio disk: a sparse raw image with a DOS label,
# vda1 (the source: ext4 filled with random files) and vda2 (ext4 for the
# backing files and the images). Both filesystems are built here, without
# root, with mke2fs writing straight into the partitions' byte ranges.
#
#   disks.sh OUTDIR [SOURCE_MIB [STORE_MIB]]
#
# Writes OUTDIR/disk.img, OUTDIR/src.sha256 (checksums of every file on
# vda1, paths relative to its root) and OUTDIR/src.manifest (every path on
# vda1 but lost+found, sorted); and OUTDIR/nvme.img, the NVMe disk: one
# partition (nvme0n1p1, ext4) holding data/f1? and data/small of the source,
# and an empty fio directory; and OUTDIR/dm.img and OUTDIR/gone.img, virtio
# disks laid out the same way, for the device-mapper device and for a disk
# removed under a session; and OUTDIR/flt.img (disk faults)
# and OUTDIR/pl.img (power loss), three GPT partitions each: the same ext4
# source, an empty ext4 store, and a raw scratch area.
set -eu
OUT=$1
SRC_MIB=${2:-256}
STORE_MIB=${3:-2048}
mkdir -p "$OUT"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT INT TERM

# Random files of uneven sizes, none a whole number of blocks, about 100
# MiB in all, plus small files that share directory blocks.
# fio and fio2 are where the suite's writers put their new files.
mkdir -p "$stage/data/small" "$stage/data/deep/er/still" "$stage/fio" "$stage/fio2"
i=0
while [ $i -lt 30 ]; do
	n=$(printf %02d $i)
	size=$(( ( (i * 37) % 61 + 20 ) * 65536 + i * 333 + 1 ))
	head -c $size /dev/urandom >"$stage/data/f$n"
	i=$((i + 1))
done
i=0
while [ $i -lt 40 ]; do
	head -c $(( (i % 20) * 1024 + 17 )) /dev/urandom >"$stage/data/small/s$i"
	i=$((i + 1))
done
head -c 5000 /dev/urandom >"$stage/data/deep/er/still/leaf"

(cd "$stage" && find . -type f | LC_ALL=C sort | xargs sha256sum) >"$OUT/src.sha256"
(cd "$stage" && find . | LC_ALL=C sort) >"$OUT/src.manifest"

SECT=512
P1_START=2048
P1_SECTORS=$((SRC_MIB * 2048))
P2_START=$((P1_START + P1_SECTORS))
P2_SECTORS=$((STORE_MIB * 2048))
TOTAL_MIB=$((1 + SRC_MIB + STORE_MIB))

rm -f "$OUT/disk.img"
truncate -s ${TOTAL_MIB}M "$OUT/disk.img"
sfdisk -q "$OUT/disk.img" <<EOT
label: dos
start=$P1_START, size=$P1_SECTORS, type=83
start=$P2_START, size=$P2_SECTORS, type=83
EOT

# Inode tables are written now rather than by the guest's lazy init, so the
# only writes during a snapshot are the ones the suite makes.
mkfs.ext4 -q -F -b 4096 -L zsnsrc -E offset=$((P1_START * SECT)),lazy_itable_init=0,lazy_journal_init=0 \
	-d "$stage" "$OUT/disk.img" $((SRC_MIB * 1024))k
mkfs.ext4 -q -F -b 4096 -L zsnstore -E offset=$((P2_START * SECT)),lazy_itable_init=0,lazy_journal_init=0 \
	"$OUT/disk.img" $((STORE_MIB * 1024))k

# The small disks: one GPT partition with ext4 holding a part of the
# source. NVMe partitions get dynamic numbers on major 259.
SMALL_MIB=160
SMALL_SECTORS=$(((SMALL_MIB - 1) * 2048 - 34 - P1_START))
mkdir -p "$stage/small/data" "$stage/small/fio"
cp -R "$stage/data/small" "$stage"/data/f1? "$stage/small/data/"
for img in nvme dm gone; do
	rm -f "$OUT/$img.img"
	truncate -s ${SMALL_MIB}M "$OUT/$img.img"
	sfdisk -q "$OUT/$img.img" <<EOT
label: gpt
start=$P1_START, size=$SMALL_SECTORS, type=linux
EOT
	mkfs.ext4 -q -F -b 4096 -L zsn$img -E offset=$((P1_START * SECT)),lazy_itable_init=0,lazy_journal_init=0 \
		-d "$stage/small" "$OUT/$img.img" $((SMALL_SECTORS / 2))k
done

# The disk-fault, power-loss and full-preemption disks: source, store, raw
# scratch.
TWO_SRC=96 TWO_STORE=48 TWO_RAW=4
for img in flt pl pre; do
	rm -f "$OUT/$img.img"
	truncate -s $((1 + TWO_SRC + TWO_STORE + TWO_RAW + 1))M "$OUT/$img.img"
	sfdisk -q "$OUT/$img.img" <<EOT
label: gpt
start=$P1_START, size=$((TWO_SRC * 2048)), type=linux
size=$((TWO_STORE * 2048)), type=linux
size=$((TWO_RAW * 2048)), type=linux
EOT
	mkfs.ext4 -q -F -b 4096 -L zsn$img -E offset=$((P1_START * SECT)),lazy_itable_init=0,lazy_journal_init=0 \
		-d "$stage/small" "$OUT/$img.img" $((TWO_SRC * 1024))k
	mkfs.ext4 -q -F -b 4096 -L zsn${img}st -E offset=$(((P1_START + TWO_SRC * 2048) * SECT)),lazy_itable_init=0,lazy_journal_init=0 \
		"$OUT/$img.img" $((TWO_STORE * 1024))k
done

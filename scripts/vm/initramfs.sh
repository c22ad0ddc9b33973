#!/bin/sh
# Assembles the guest's initramfs (cpio newc, gzip): busybox, the kernel
# modules the suite loads and their dependencies, e2fsprogs and fio with
# their shared libraries, the driver module where DKMS installs it (found by
# modprobe), the static agent where the package installs it and its
# systemd unit, the fuzzer, kmod, the guest scripts (tests/vm) as /init and
# beside it, and the files of FILES_DIR under /etc/zsn.
#
#   initramfs.sh OUT RELEASE MODULE_KO ZSNCTL IOCTL_FUZZ FILES_DIR [MODULES_ROOT]
#
# MODULES_ROOT holds lib/modules/RELEASE of a kernel not installed here
# (default: the installed kernel's, under /).
#
# The benchmarks use the same image with more in it: EXTRA_MODULES (kernel
# modules by name), EXTRA_TOOLS (host programs by name, or NAME=PATH) and
# GUEST_INIT (the guest's /init, tests/vm/init by default). IOCTL_FUZZ "-"
# leaves the fuzzer out.
set -eu
OUT=$1 REL=$2 KO=$3 ZSNCTL=$4 FUZZ=$5 FILES=$6 MODROOT=${7:-}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
MODDIR=$MODROOT/lib/modules/$REL
GUEST_MODDIR=/lib/modules/$REL
# Modules the suite needs: the disk, ext4 (crc32c comes through the crypto
# API, not modules.dep), loop devices for the images, the RAM disk, NVMe,
# device-mapper with the targets that inject disk faults.
WANT_MODULES="virtio_pci virtio_blk crc32c_generic ext4 loop brd nvme dm_mod dm_flakey ${EXTRA_MODULES:-}"

[ -f "$MODDIR/modules.dep" ] || { echo "initramfs: no $MODDIR/modules.dep (install linux-image-$REL)" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT INT TERM
mkdir -p "$stage/bin" "$stage/sbin" "$stage/usr/bin" "$stage/usr/sbin" "$stage/usr/local/bin" \
	"$stage/etc/zsn" "$stage/proc" "$stage/sys" "$stage/dev" "$stage/tmp" "$stage/run" \
	"$stage/mnt" "$stage/root"
cp /bin/busybox "$stage/bin/busybox"
file_is_static() { ! ldd "$1" >/dev/null 2>&1; }
file_is_static "$stage/bin/busybox" || { echo "initramfs: /bin/busybox is not static (install busybox-static)" >&2; exit 1; }

# A program and every shared library it loads, at their host paths.
add_binary() { # add_binary PATH NAME
	cp -L "$1" "$stage/usr/local/bin/$2"
	ldd "$1" 2>/dev/null | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p' |
		while read -r lib; do
			[ -f "$stage$lib" ] && continue
			mkdir -p "$stage$(dirname "$lib")"
			cp -L "$lib" "$stage$lib"
		done
}
for p in fio mkfs.ext4 e2fsck dmsetup filefrag ${EXTRA_TOOLS:-}; do
	name=${p%%=*}
	case "$p" in
	*=*) path=${p#*=} ;;
	*) path=$(command -v "$p") || { echo "initramfs: $p not found" >&2; exit 1; } ;;
	esac
	add_binary "$path" "$name"
done
[ -f /etc/mke2fs.conf ] && cp /etc/mke2fs.conf "$stage/etc/mke2fs.conf"

# Modules in load order, dependencies first; built-in ones need nothing.
: >"$stage/etc/zsn/modules.order"
resolve_module() {
	local name alt line path deps d dn ko
	name=$1
	alt=$(echo "$name" | tr _ -)
	if grep -Eq "/($name|$alt)\.ko(\.[a-z]+)?\$" "$MODDIR/modules.builtin" 2>/dev/null; then
		return 0
	fi
	line=$(grep -E "(^|/)($name|$alt)\.ko(\.[a-z]+)?:" "$MODDIR/modules.dep" | head -n 1)
	[ -n "$line" ] || { echo "initramfs: module $name is neither in modules.dep nor built in" >&2; exit 1; }
	path=${line%%:*}
	deps=${line#*:}
	for d in $deps; do
		dn=$(basename "$d")
		dn=${dn%%.ko*}
		resolve_module "$dn"
	done
	# busybox insmod takes plain objects only: compressed ones (6.12 ships
	# .ko.xz) go in decompressed.
	ko=${path%.ko*}.ko
	grep -qx "$ko" "$stage/etc/zsn/modules.order" && return 0
	mkdir -p "$stage$GUEST_MODDIR/$(dirname "$path")"
	case "$path" in
	*.ko) cp "$MODDIR/$path" "$stage$GUEST_MODDIR/$ko" ;;
	*.ko.xz) xz -dc "$MODDIR/$path" >"$stage$GUEST_MODDIR/$ko" ;;
	*.ko.zst) zstd -qdc "$MODDIR/$path" >"$stage$GUEST_MODDIR/$ko" ;;
	*.ko.gz) gzip -dc "$MODDIR/$path" >"$stage$GUEST_MODDIR/$ko" ;;
	*) echo "initramfs: module $path is in a form busybox insmod cannot load" >&2; exit 1 ;;
	esac
	echo "$ko" >>"$stage/etc/zsn/modules.order"
}
for m in $WANT_MODULES; do
	resolve_module "$m"
done
echo "$REL" >"$stage/etc/zsn/release"

mkdir -p "$stage$GUEST_MODDIR/updates/dkms"
cp "$KO" "$stage$GUEST_MODDIR/updates/dkms/zsndriver.ko"
for f in modules.order modules.builtin modules.builtin.modinfo; do
	cp "$MODDIR/$f" "$stage$GUEST_MODDIR/"
done
depmod -b "$stage" "$REL"
add_binary "$ZSNCTL" zsnctl
ln -s ../local/bin/zsnctl "$stage/usr/sbin/zsnctl"
cp "$ROOT/debian/zsnctl.service" "$stage/etc/zsn/zsnctl.service"
[ "$FUZZ" = - ] || add_binary "$FUZZ" ioctl_fuzz
# kmod for "kmod static-nodes" alone, as systemd runs it at boot; modprobe
# stays busybox's.
add_binary "$(command -v kmod)" kmod
strip "$stage/usr/local/bin/zsnctl" "$stage/usr/local/bin/ioctl_fuzz" 2>/dev/null || true

cp "${GUEST_INIT:-$ROOT/tests/vm/init}" "$stage/init"
for f in "$ROOT"/tests/vm/*.sh "$ROOT"/tests/vm/*.fio; do
	[ -f "$f" ] && cp "$f" "$stage/etc/zsn/"
done
cp -R "$FILES"/. "$stage/etc/zsn/"
chmod 755 "$stage/init" "$stage"/etc/zsn/*.sh

(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 >"$OUT"

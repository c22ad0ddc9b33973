#!/bin/sh
# Proves the Debian packages on this machine: builds them (package.sh),
# installs them with dpkg -i, checks that DKMS built and installed the
# module for the installed 6.1 kernel and that modinfo finds it with the
# aliases that load it and name its node (modules.devname), that every
# file dpkg lists is there, then purges both and checks that nothing they
# made is left: the file lists of the directories they touch before the
# install and after the purge must be equal. Needs root; refuses to run
# while either package is already installed. Leaves neither installed,
# whatever happens.
#
#   sudo ./scripts/package-test.sh [KERNEL_RELEASE]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEB=$ROOT/build/deb
[ "$(id -u)" -eq 0 ] || { echo "package-test: needs root (dpkg -i)" >&2; exit 1; }

for p in zsndriver-dkms zsnctl; do
	if dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
		echo "package-test: $p is installed here already; remove it first" >&2
		exit 1
	fi
done

newest_61() {
	for d in /lib/modules/6.1.*; do
		[ -e "$d/build/Makefile" ] && basename "$d"
	done | sort -V | tail -n 1
}
KREL=${1:-$(newest_61)}
[ -n "$KREL" ] && [ -e "/lib/modules/$KREL/build/Makefile" ] ||
	{ echo "package-test: no 6.1 kernel with headers (install linux-headers-amd64)" >&2; exit 1; }

# What the packages need to install, installed before the first list is
# taken: it is not theirs to remove.
need=""
for p in dkms g++; do
	dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
if [ -n "$need" ]; then
	apt-get update
	# shellcheck disable=SC2086
	DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $need
fi

"$ROOT/scripts/package.sh"
DKMS_DEB=$(ls "$DEB"/zsndriver-dkms_*_all.deb)
CTL_DEB=$(ls "$DEB"/zsnctl_*_amd64.deb)
VERSION=$(dpkg-deb -f "$DKMS_DEB" Version)

work=$(mktemp -d)
purge() {
	dpkg --purge zsnctl zsndriver-dkms >"$work/purge.out" 2>&1
}
trap 'purge; rm -rf "$work"' EXIT INT TERM

# Every directory the packages write to, with DKMS's tree, the kernels'
# module trees, systemd's unit and enablement state and the daemon's own.
# Left out: the module signing key DKMS makes at its first build
# (/var/lib/dkms/mok.*), which is DKMS's, for every module it builds.
watched() {
	for d in /usr/src /usr/sbin /usr/share/man/man4 /usr/share/man/man8 /usr/share/doc \
		/usr/share/bash-completion /lib/systemd/system /etc/systemd /var/lib/systemd \
		/var/lib/dkms /lib/modules /var/lib/zsnctl /run/zsnctl /etc/modules-load.d; do
		[ ! -e "$d" ] || find "$d" -xdev \( -type f -o -type l -o -type d \) -printf '%y %m %p\n'
	done | grep -v ' /var/lib/dkms/mok\.\(key\|pub\)$' | LC_ALL=C sort
}
watched >"$work/before"

echo "== dpkg -i"
DEBIAN_FRONTEND=noninteractive dpkg -i "$DKMS_DEB" "$CTL_DEB"
dpkg -L zsndriver-dkms zsnctl | LC_ALL=C sort -u >"$work/listed"
missing=$(while read -r f; do if [ ! -e "$f" ]; then echo "$f"; fi; done <"$work/listed")
[ -z "$missing" ] || { echo "package-test: listed but not installed: $missing" >&2; exit 1; }
echo "dpkg -L: $(wc -l <"$work/listed") paths, all present"

# The postinst builds for the kernels DKMS picks; the installed 6.1 kernel
# must be among them, or be built now.
if ! dkms status -m zsndriver -v "$VERSION" -k "$KREL" | grep -q installed; then
	echo "== dkms install -k $KREL"
	dkms install -m zsndriver -v "$VERSION" -k "$KREL"
fi
echo "== dkms status"
dkms status -m zsndriver
dkms status -m zsndriver -v "$VERSION" -k "$KREL" | grep -q installed ||
	{ echo "package-test: DKMS did not install zsndriver for $KREL" >&2; exit 1; }

echo "== modinfo -k $KREL zsndriver"
modinfo -k "$KREL" zsndriver | tee "$work/modinfo"
grep -q "^filename: *.*/lib/modules/$KREL/updates/dkms/zsndriver.ko" "$work/modinfo" ||
	{ echo "package-test: modinfo does not find the DKMS module" >&2; exit 1; }
grep -q "^vermagic: *$KREL " "$work/modinfo" || { echo "package-test: wrong vermagic" >&2; exit 1; }
grep -q '^version: *5.14.427 build 439$' "$work/modinfo" || { echo "package-test: wrong version" >&2; exit 1; }
# The driver makes no node: its aliases have opening 120:0 load it and
# the system create /dev/zsndriver at boot, from the modules.devname that
# DKMS's depmod wrote.
for a in char-major-120-0 devname:zsndriver; do
	grep -qx "alias: *$a" "$work/modinfo" || { echo "package-test: modinfo shows no alias $a" >&2; exit 1; }
done
grep -qx 'zsndriver zsndriver c120:0' "/lib/modules/$KREL/modules.devname" ||
	{ echo "package-test: /lib/modules/$KREL/modules.devname does not list zsndriver c120:0" >&2; exit 1; }
echo "modules.devname: $(grep '^zsndriver ' "/lib/modules/$KREL/modules.devname")"
if [ "$(uname -r)" = "$KREL" ]; then
	line=$(kmod static-nodes --format=tmpfiles | grep ' /dev/zsndriver ' || true)
	[ "$line" = 'c! /dev/zsndriver 0600 - - - 120:0' ] ||
		{ echo "package-test: kmod static-nodes gives \"$line\" for /dev/zsndriver" >&2; exit 1; }
	echo "kmod static-nodes: $line"
else
	echo "kmod static-nodes: not run (it reads the running kernel's list, and $(uname -r) is not $KREL)"
fi
for sec in .return_sites .retpoline_sites .orc_unwind; do
	objdump -h "/lib/modules/$KREL/updates/dkms/zsndriver.ko" | grep -q " $sec " ||
		{ echo "package-test: the DKMS module has no $sec section" >&2; exit 1; }
done

echo "== the installed agent"
/usr/sbin/zsnctl --help >/dev/null
man -w zsnctl >/dev/null && man -w 4 zsndriver >/dev/null
# The kernel model is zsnctl-model's, which the package does not carry.
st=0
/usr/sbin/zsnctl demo 2>"$work/demo.err" || st=$?
[ "$st" -eq 2 ] && grep -q 'zsnctl-model' "$work/demo.err" ||
	{ echo "package-test: zsnctl demo exited $st: $(cat "$work/demo.err")" >&2; exit 1; }
! grep -q 'zsnctl-model$' "$work/listed" ||
	{ echo "package-test: the package carries zsnctl-model" >&2; exit 1; }
! zcat "$(man -w zsnctl)" | grep -q 'zsnctl demo' ||
	{ echo "package-test: zsnctl(8) lists the demo" >&2; exit 1; }
systemd-analyze verify /lib/systemd/system/zsnctl.service

echo "== dpkg --purge"
purge || { cat "$work/purge.out" >&2; echo "package-test: purge failed" >&2; exit 1; }
cat "$work/purge.out"
watched >"$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
	cat "$work/diff" >&2
	echo "package-test: the purge left the system other than it was (diff above)" >&2
	exit 1
fi
! grep -q '^zsndriver ' "/lib/modules/$KREL/modules.devname" ||
	{ echo "package-test: modules.devname still lists zsndriver after the purge" >&2; exit 1; }
left=$(while read -r f; do if [ -e "$f" ] && [ ! -d "$f" ]; then echo "$f"; fi; done <"$work/listed")
[ -z "$left" ] || { echo "package-test: left after the purge: $left" >&2; exit 1; }
echo "package-test: installed, built by DKMS for $KREL, purged; nothing left ($(wc -l <"$work/before") paths watched)"

#!/bin/sh
# Prints the Debian 12 kernel release to build and boot for, after making
# sure its image and its headers are installed.
#
#   ./scripts/kernel.sh [SERIES | RELEASE]
#
#   SERIES   6.1 (the default), 6.12 or 6.1-rt (Debian's PREEMPT_RT
#            flavour of 6.1): the newest installed release of the
#            series that has both image and headers; when there is none,
#            6.1 installs linux-image-amd64 and linux-headers-amd64, and
#            6.12 the newest release whose image (signed, or its -unsigned
#            twin: the signed one can lag the headers by a release) and
#            headers both have a candidate.
#   RELEASE  a kernel release (6.12.122+deb12-amd64): its image and headers.
#
# Everything but the release goes to stderr.
set -eu
WANT=${1:-6.1}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
UPDATED=0
apt_update() {
	[ $UPDATED -eq 1 ] && return 0
	$SUDO apt-get update -q >&2
	UPDATED=1
}
apt_install() {
	apt_update
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "$@" >&2
}
has_candidate() {
	c=$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p')
	[ -n "$c" ] && [ "$c" != "(none)" ]
}
complete() { # complete RELEASE: image, modules and headers are all there
	[ -f "/boot/vmlinuz-$1" ] && [ -f "/lib/modules/$1/modules.dep" ] && [ -e "/lib/modules/$1/build/Makefile" ]
}
newest_installed() { # newest_installed SERIES [FLAVOUR]: FLAVOUR amd64 (default) or rt-amd64
	for d in /lib/modules/"$1".*; do
		[ -d "$d" ] || continue
		r=$(basename "$d")
		# 6.1.0-61-amd64, 6.12.122+deb12-amd64; not -rt-amd64, -cloud-amd64
		case "$r" in
		*-"${2:-amd64}") ;;
		*) continue ;;
		esac
		[ "${2:-amd64}" != amd64 ] || case "$r" in *-rt-amd64 | *-cloud-amd64) continue ;; esac
		complete "$r" && echo "$r"
	done | sort -V | tail -n 1
}
install_release() { # install_release RELEASE
	apt_update
	pkgs="linux-headers-$1"
	if [ ! -f "/boot/vmlinuz-$1" ] || [ ! -f "/lib/modules/$1/modules.dep" ]; then
		if has_candidate "linux-image-$1"; then
			pkgs="$pkgs linux-image-$1"
		elif has_candidate "linux-image-$1-unsigned"; then
			pkgs="$pkgs linux-image-$1-unsigned"
		else
			echo "kernel: no image package for $1" >&2
			exit 1
		fi
	fi
	# shellcheck disable=SC2086
	apt_install $pkgs
}

case "$WANT" in
6.1 | 6.12)
	REL=$(newest_installed "$WANT")
	if [ -z "$REL" ]; then
		if [ "$WANT" = 6.1 ]; then
			apt_install linux-image-amd64 linux-headers-amd64
		else
			apt_update
			REL=$(apt-cache pkgnames linux-headers-6.12. | sed -n 's/^linux-headers-\(6\.12\.[0-9]*+deb12-amd64\)$/\1/p' |
				sort -rV | while read -r r; do
					if has_candidate "linux-headers-$r" &&
						{ has_candidate "linux-image-$r" || has_candidate "linux-image-$r-unsigned"; }; then
						echo "$r"
						break
					fi
				done)
			[ -n "$REL" ] || { echo "kernel: no 6.12 release has both an image and headers" >&2; exit 1; }
			install_release "$REL"
		fi
		REL=$(newest_installed "$WANT")
	fi
	[ -n "$REL" ] || { echo "kernel: no $WANT kernel with image and headers" >&2; exit 1; }
	;;
6.1-rt)
	REL=$(newest_installed 6.1 rt-amd64)
	if [ -z "$REL" ]; then
		apt_install linux-image-rt-amd64 linux-headers-rt-amd64
		REL=$(newest_installed 6.1 rt-amd64)
	fi
	[ -n "$REL" ] || { echo "kernel: no 6.1 RT kernel with image and headers" >&2; exit 1; }
	;;
*)
	REL=$WANT
	complete "$REL" || install_release "$REL"
	complete "$REL" || { echo "kernel: $REL is not complete after installing it" >&2; exit 1; }
	;;
esac
echo "$REL"

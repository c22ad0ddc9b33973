# Host helpers for the scripts that boot a guest (sourced; they define
# say and die first): Debian packages on demand and the kernel to boot.
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
UPDATED=0
install_missing() {
	missing=""
	for p in "$@"; do
		dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
	done
	[ -n "$missing" ] || return 0
	say "installing$missing"
	if [ $UPDATED -eq 0 ]; then
		$SUDO apt-get update -q >/dev/null
		UPDATED=1
	fi
	# shellcheck disable=SC2086
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing >/dev/null
}

newest_release() {
	for d in /lib/modules/6.1.*; do
		[ -d "$d/build" ] && basename "$d"
	done | sort -V | tail -n 1
}

# pick_kernel: KERNEL (the newest installed 6.1 with headers unless set,
# installing one when there is none) and VMLINUZ.
pick_kernel() {
	if [ -z "$KERNEL" ]; then
		KERNEL=$(newest_release)
		if [ -z "$KERNEL" ]; then
			install_missing linux-image-amd64 linux-headers-amd64
			KERNEL=$(newest_release)
		fi
		[ -n "$KERNEL" ] || die "no 6.1 kernel with headers installed, and linux-image-amd64 did not bring one"
	fi
	install_missing "linux-image-$KERNEL" "linux-headers-$KERNEL"
	VMLINUZ=/boot/vmlinuz-$KERNEL
	[ -f "$VMLINUZ" ] || die "no $VMLINUZ"
}

#!/bin/sh
# Makes zsnctl(8) with help2man from the program's own help: the general
# --help, then every command's --help, then the files the package installs.
#
#   zsnctl-man.sh ZSNCTL OUT VERSION_FALLBACK
#
# The version is zsnctl's own --version where it answers one, else the
# fallback (the package's version).
set -eu
ZSNCTL=$1 OUT=$2 FALLBACK=$3
inc=$(mktemp)
trap 'rm -f "$inc"' EXIT INT TERM

{
	echo "[COMMANDS]"
	# A command's name: the lower-case words that open its line of the
	# general help, up to its first argument or the gap before its summary.
	"$ZSNCTL" --help | sed -n 's/^  \([a-z][a-z-]*\( [a-z][a-z-]*\)*\)\( [A-Z]\|  \|$\).*/\1/p' |
		while read -r cmd; do
			# shellcheck disable=SC2086
			text=$("$ZSNCTL" $cmd --help 2>/dev/null) || continue
			echo ".SS \"zsnctl $cmd\""
			echo ".nf"
			printf '%s\n' "$text" | sed 's/\\/\\e/g; s/^[.'"'"']/\\\&&/'
			echo ".fi"
		done
	cat <<'TEXT'
[FILES]
.TP
.I /run/zsnctl/zsnctl.sock
the daemon's socket (root's; \fB$ZSNCTL_SOCKET\fP or \fB\-\-socket\fP choose another)
.TP
.I /var/lib/zsnctl
the daemon's state: the change journals, and the backing files of sessions started without \fB\-\-backing\fP
.TP
.I /lib/systemd/system/zsnctl.service
runs the daemon; it loads the module first
.TP
.I /dev/zsndriver
the driver's control device, made by the module
[SEE ALSO]
.BR zsndriver (4),
.BR systemctl (1),
.BR dkms (8)
TEXT
} >"$inc"

v=$("$ZSNCTL" --version 2>/dev/null | head -n 1) || v=""
help2man --no-info --section=8 --no-discard-stderr \
	--name="snapshot backups with the zsndriver kernel module" \
	--version-string="${v:-zsnctl $FALLBACK}" --include="$inc" \
	--output="$OUT" "$ZSNCTL"

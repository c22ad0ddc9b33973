#!/bin/sh
# Lays out the module's source as DKMS wants it under DEST (for example
# /usr/src/zsndriver-VERSION): dkms.conf, the shim and its Kbuild, the C++
# core, the platform contract and the ABI header. The packages install it;
# by hand:
#
#   sudo ./scripts/dkms-tree.sh /usr/src/zsndriver-VERSION VERSION
#   sudo dkms install zsndriver/VERSION
set -eu
[ $# -eq 2 ] || { echo "usage: dkms-tree.sh DEST VERSION" >&2; exit 2; }
DEST=$1 VERSION=$2
ROOT=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$DEST/include" "$DEST/src" "$DEST/platform/include/zsnplat" "$DEST/platform/linux"
install -m 644 "$ROOT/include/zsndriver.h" "$DEST/include/"
install -m 644 "$ROOT"/src/*.cpp "$ROOT"/src/*.h "$DEST/src/"
install -m 644 "$ROOT"/platform/include/zsnplat/*.h "$DEST/platform/include/zsnplat/"
install -m 644 "$ROOT"/platform/linux/*.c "$ROOT"/platform/linux/*.h "$ROOT/platform/linux/Kbuild" \
	"$DEST/platform/linux/"
sed "s/#MODULE_VERSION#/$VERSION/" "$ROOT/platform/linux/dkms.conf" >"$DEST/dkms.conf"
chmod 644 "$DEST/dkms.conf"

#!/usr/bin/env bash
# Checks the interface package with Debian's hidl-gen: every version parses,
# and the hashes of the frozen interfaces match current.txt.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
package=vendor.brixvale.hardware.engineermode
roots=(-p "$top" -r android.hidl:platform/hidl/base_hal -r "$package:interface")

status=0
hashes=""
for version in 1.0 1.1 1.2 1.3; do
    hidl-gen "${roots[@]}" -L check "$package@$version" || { echo "hidl-gen -L check failed for $package@$version"; status=1; }
    hashes+=$(hidl-gen "${roots[@]}" -L hash "$package@$version")$'\n'
done
recorded=$(grep -v -e '^#' -e '^$' "$top/interface/current.txt")
if [ "$recorded" != "${hashes%$'\n'}" ]; then
    echo "interface/current.txt does not match the hashes of the .hal files:"
    diff <(echo "$recorded") <(echo "${hashes%$'\n'}") || true
    status=1
fi
[ $status -eq 0 ] && echo "interface package checked: 4 versions, hashes match current.txt"
exit $status

#!/usr/bin/env bash
# Every package debian/control's Build-Depends names is one the test
# command's builds install (CORVALUNE_BUILD_PACKAGES in scripts/lib.sh), so
# that the normal build has all the package's build has; debhelper-compat,
# which debhelper provides, is scripts/package's own. Prints what is missing.
# Usage: tests/build_depends.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$1/scripts/lib.sh"

# The field and its continuation lines, one name a line: the first of any
# alternatives, without versions or architectures.
depends=$(awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); print; next }
  on && /^[ \t]/ { print; next } { on = 0 }' "$1/debian/control" |
  tr ',' '\n' | sed 's/|.*//; s/[([<].*//; s/^[[:space:]]*//; s/[[:space:]]*$//' | grep -v '^$')
[ -n "$depends" ] || { echo "no Build-Depends in $1/debian/control"; exit 1; }
lacking=0
for name in $depends; do
  [ "$name" = debhelper-compat ] && continue
  if [[ " ${CORVALUNE_BUILD_PACKAGES[*]} " != *" $name "* ]]; then
    echo "debian/control's Build-Depends names $name, which scripts/lib.sh's CORVALUNE_BUILD_PACKAGES lacks"
    lacking=1
  fi
done
[ "$lacking" -eq 0 ] &&
  echo "CORVALUNE_BUILD_PACKAGES has every Build-Depends: $(tr '\n' ' ' <<<"$depends")"
exit "$lacking"

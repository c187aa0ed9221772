#!/bin/sh
# Makes the en@quot catalogue from the message template: English text with
# the grave accent and apostrophe around names turned into typographic
# quotes, for UTF-8 terminals (LANGUAGE=en@quot).
#   en@quot.sh TEMPLATE.pot OUTPUT.po
set -eu
quot_sed=${QUOT_SED:-/usr/share/gettext/po/quot.sed}
# The lone quote marks are what quote() puts around names.
msginit --no-translator --locale=en@quot --input="$1" --output-file=- 2>/dev/null \
  | msgconv -t UTF-8 \
  | msgfilter sed -f "$quot_sed" -e 's/^`$/‘/' -e "s/^'\$/’/" >"$2.tmp"
mv "$2.tmp" "$2"

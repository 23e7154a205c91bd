#!/bin/sh
# Brings po/ja.po up to the tools' sources: a new message comes in with an
# empty translation (messages_test fails until it has one), a gone one
# leaves, and the rest keep theirs.
set -eu
cd "$(dirname "$0")/.."
xgettext --language=C++ --keyword=_ --keyword=N_ --from-code=UTF-8 --no-wrap --sort-by-file \
  --package-name=velmora -o po/velmora.pot tools/*/*.cpp
msgmerge --quiet --update --no-wrap --no-fuzzy-matching --backup=none po/ja.po po/velmora.pot
msgattrib --no-obsolete --no-wrap -o po/ja.po po/ja.po
rm -f po/velmora.pot

#!/bin/sh
# Writes the program $1 followed by the archive $2 to $3, replacing $3 only when complete.
set -e
cat "$1" "$2" > "$3.tmp"
chmod 755 "$3.tmp"
mv "$3.tmp" "$3"

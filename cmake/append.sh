#!/bin/sh
# Writes the program $1, zeros up to a multiple of 4096 bytes, and the archive $2 to $3, replacing $3
# only when complete. The archive thus starts at a page, and the data its entries align to pages
# (cmake/archive.py) is page-aligned in the executable.
set -e
size=$(wc -c <"$1")
{
  cat "$1"
  head -c $(((4096 - size % 4096) % 4096)) /dev/zero
  cat "$2"
} >"$3.tmp"
chmod 755 "$3.tmp"
mv "$3.tmp" "$3"

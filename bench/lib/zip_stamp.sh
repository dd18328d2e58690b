#!/bin/bash
# A stamping run done the plain way, with Info-ZIP zip, cp and touch: the yardstick that the
# benchmarks hold tulvexa against.
#
#   zip_stamp.sh UPLOADS PUBLICITY COMMENT
#
# For every *.zip in UPLOADS (any case) that does not end with the comment's stamp (the 77
# bytes from the 79th last to the 3rd last, those that tulvexa compares), it makes the archive
# writable, copies the publicity file under a random 8.3 name in the working folder, pads the
# copy with 0 to 77 zero bytes, adds it with zip, sets the comment with zip -z and puts the
# archive's date back with touch -r. It runs in the working folder, as tulvexa does, and prints
# one line per archive.
set -u
uploads=$1 publicity=$2 comment=$3
letters=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789
stamp=$(mktemp ./stamp.XXXXXX)
keep=$(mktemp ./date.XXXXXX)
trap 'rm -f "$stamp" "$keep"' EXIT
tail -c 79 "$comment" | head -c 77 > "$stamp"

shopt -s nullglob nocaseglob
status=0
for archive in "$uploads"/*.zip; do
  if tail -c 79 "$archive" | head -c 77 | cmp -s - "$stamp"; then
    echo "* Skip ${archive##*/}"
    continue
  fi
  chmod u+w "$archive"
  name=""
  for _ in 1 2 3 4 5 6 7 8; do name+=${letters:RANDOM%36:1}; done
  copy=$name.${publicity: -3}
  cp "$publicity" "$copy"
  head -c $((RANDOM % 78)) /dev/zero >> "$copy"
  touch -r "$archive" "$keep"
  if zip -q "$archive" "$copy" && zip -q -z "$archive" < "$comment"; then
    result="Ok!"
  else
    result="Failed!"
    status=1
  fi
  touch -r "$keep" "$archive"
  rm -f "$copy"
  echo "* Stamp ${archive##*/}... $result"
done
exit $status

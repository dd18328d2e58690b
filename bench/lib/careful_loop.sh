#!/bin/bash
# A stamping run done the careful way with Info-ZIP zip: the yardstick that the whole-run
# benchmarks hold tulvexa against.
#
#   careful_loop.sh MODE UPLOADS PUBLICITY COMMENT REFERENCE
#
# MODE: grow (zip -g: the new member and directory written over the old directory, in place),
# grow-sync (the same, each stamped archive then synced with `sync ARCHIVE`: the durability of
# tulvexa's stamps, bar the crash safety) or rewrite (zip writes a new archive and renames it
# over the old one).
# REFERENCE: an archive that zip itself stamped with COMMENT (zip stores the comment with its
# line ends changed, so the comment file's own tail is not what a stamped archive ends with).
#
# One find for every archive's size and date; per archive, one cmp of its 77-byte tail window
# (the 79th last to the 3rd last byte) against the reference's; per stamped archive, one zip
# call that adds the copy and sets the comment, and one touch that puts the date back. The
# copy is written with shell builtins only, under a random 8.3 name in the working folder,
# padded with 0 to 77 zero bytes; one rm at the end removes every copy. Only grow-sync syncs.
# One line per archive: "* Skip NAME" or "* Stamp NAME... Ok!" (or "Failed!", status 1).
set -u
mode=$1 uploads=$2 publicity=$3 comment=$4 reference=$5
case $mode in
  grow) grow=(-g) ;;
  grow-sync) grow=(-g) ;;
  rewrite) grow=() ;;
  *) echo "careful_loop.sh: MODE is grow, grow-sync or rewrite" >&2; exit 2 ;;
esac
ref_size=$(stat -c %s "$reference") || exit 2
ext=${publicity##*.}
IFS= read -r -d '' text < "$publicity"  # the whole file: read stops at a NUL, the file has none
zeros=""
for ((i = 0; i < 77; i++)); do zeros+='\0'; done
letters=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789
copies=()
status=0
while IFS=/ read -r -d '' size mtime name; do
  archive=$uploads/$name
  if ((size >= 79)) && cmp -s -n 77 -i $((size - 79)):$((ref_size - 79)) "$archive" "$reference"; then
    echo "* Skip $name"
    continue
  fi
  copy=""
  for _ in 1 2 3 4 5 6 7 8; do copy+=${letters:RANDOM%36:1}; done
  copy+=.$ext
  pad=$((RANDOM % 78))
  { printf '%s' "$text"; printf "${zeros:0:pad*2}"; } > "$copy"
  copies+=("$copy")
  if zip -q "${grow[@]}" "$archive" "$copy" -z < "$comment"; then
    result="Ok!"
  else
    result="Failed!"
    status=1
  fi
  touch -d "@$mtime" "$archive" || { result="Failed!"; status=1; }
  if [ "$mode" = grow-sync ]; then sync "$archive" || { result="Failed!"; status=1; }; fi
  echo "* Stamp $name... $result"
done < <(find "$uploads" -maxdepth 1 -type f -iname '*.zip' -printf '%s/%T@/%f\0')
((${#copies[@]} == 0)) || rm -f -- "${copies[@]}"
exit $status

#!/usr/bin/env bash
# Makes every system call of the output step fail in turn, one run each,
# and checks that each run ends whole or as it was.
#
#   tests/inject_faults.sh ROMTEST MAKE_ROM
#
# The calls come from a clean run's trace, not from a list kept here: every
# call made after the report is written, each occurrence of it, fails with
# each of ENOSPC, EIO, EDQUOT, EINTR and ENOMEM (strace -e inject), for three
# outputs: a new file, a replaced one (mode 0640, a user attribute and, when
# run as root, another owner) and
# one written in place (a writable file in a directory that refuses new
# files, written by nobody when run as root). A run must end with status 0,
# the target byte for byte the image and, when replaced, its mode, attribute
# and owner kept; or with status 1, the report and then "Cannot write to file
# NAME." as the last line, and the target as it was (absent for a new file;
# in place, also any part of the image, as README says), or the whole image
# where only the flush of the directory after the rename failed. A temporary file
# left beside the target fails the run in every case.
set -uo pipefail
shopt -s nullglob dotglob  # "$dir"/* lists every name but . and ..

if (($# != 2)); then
  echo "usage: $0 ROMTEST MAKE_ROM" >&2
  exit 2
fi
command -v strace >/dev/null || { echo "strace is missing (apt-get install strace)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/inject-XXXXXX")
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
chmod 0755 "$work"  # nobody reaches the runs that it makes
cp "$1" "$work/romtest"
chmod 0755 "$work/romtest"
"$2" packed 2 5 "$work/in.rom" >/dev/null  # 32 KiB in, 64 KiB out
chmod 0644 "$work/in.rom"
printf 'the old content\n' >"$work/old"

attributes=1
if ! { : >"$work/probe" && setfattr -n user.note -v kept "$work/probe"; } 2>/dev/null; then
  attributes=0
  echo "no user attributes here (or no setfattr): the replaced file has none"
fi
rm -f "$work/probe"

# As root, the in-place run is nobody's, as root would pass the directory's
# permissions; otherwise the caller's own 0555 directory refuses it too.
as_nobody=()
[ "$(id -u)" = 0 ] && as_nobody=(-u nobody)
# The replaced file is nobody's too, when root can make it so: an owner that
# is not carried over shows.
owner=$(id -u)
((${#as_nobody[@]})) && owner=$(id -u nobody)

# setup PATH-NAME: the output as it is before each run.
setup() {
  local dir=$work/$1
  chmod -R u+w "$dir" 2>/dev/null
  rm -rf "$dir"
  mkdir "$dir"
  case $1 in
    new) ;;
    replaced)
      cp "$work/old" "$dir/out.rom"
      chmod 0640 "$dir/out.rom"
      if ((${#as_nobody[@]})); then chown nobody: "$dir/out.rom"; fi
      if ((attributes)); then setfattr -n user.note -v kept "$dir/out.rom"; fi
      ;;
    inplace)
      cp "$work/old" "$dir/out.rom"
      chmod 0666 "$dir/out.rom"
      if ((${#as_nobody[@]})); then chown nobody: "$dir/out.rom"; fi
      chmod 0555 "$dir"
      ;;
  esac
}

# run PATH-NAME STRACE-OPTIONS...: romtest under strace, converting onto the
# path's out.rom; leaves its status in $status and its output in $work/stdout.
run() {
  local path=$1 user=()
  shift
  [ "$path" = inplace ] && user=("${as_nobody[@]}")
  (cd "$work" && strace -f -qq "${user[@]}" "$@" ./romtest in.rom "$path/out.rom" >stdout 2>stderr)
  status=$?
}

# A clean run of each: its report, the image, and its trace.
paths=(new replaced inplace)
for path in "${paths[@]}"; do
  setup "$path"
  run "$path" -s 256 -o "$work/trace.$path"
  if ((status != 0)); then
    echo "$path: the clean run failed with status $status:" >&2
    cat "$work/stdout" "$work/stderr" >&2
    exit 1
  fi
  cp "$work/stdout" "$work/report"
  cp "$work/$path/out.rom" "$work/image"
done
report=$(cat "$work/report")

# The output step's calls in a trace: "NAME OCCURRENCE" for each call made
# after the report's write, OCCURRENCE counted from the start of the run, as
# strace's when= counts it.
output_calls() {
  awk '
    match($0, /^[0-9]+ +[a-z_0-9]+\(/) {
      name = $2; sub(/\(.*/, "", name)
      seen[name]++
      if (after && name != "exit_group" && name != "exit") print name, seen[name]
      if (name == "write" && $0 ~ /^[0-9]+ +write\(1, .*Checksum\(s\) ok!/) after = 1
    }' "$1"
}

errors=(ENOSPC EIO EDQUOT EINTR ENOMEM)
runs=0
placed=0
failures=()
# check PATH-NAME CALL OCCURRENCE ERROR: what the run left.
check() {
  local path=$1 what="$1: $2 #$3 fails with $4" dir=$work/$1 target=$work/$1/out.rom
  local out wrong=()
  out=$(cat "$work/stdout")
  local entry left=()
  for entry in "$dir"/*; do
    [ "${entry##*/}" = out.rom ] || left+=("${entry##*/}")
  done
  ((${#left[@]} == 0)) || wrong+=("left ${left[*]}")
  if ((status == 0)); then
    [ "$out" = "$report" ] || wrong+=("status 0, but the report differs")
    if ! cmp -s "$target" "$work/image"; then
      wrong+=("status 0, but the target is not the image")
    elif [ "$path" = replaced ]; then
      [ "$(stat -c %a "$target")" = 640 ] || wrong+=("status 0, but mode $(stat -c %a "$target"), not 640")
      [ "$(stat -c %u "$target")" = "$owner" ] || wrong+=("status 0, but owner $(stat -c %u "$target"), not $owner")
      if ((attributes)) && [ "$(getfattr --only-values -n user.note "$target" 2>/dev/null)" != kept ]; then
        wrong+=("status 0, but the attribute user.note is lost")
      fi
    fi
  elif ((status == 1)); then
    [ "$out" = "$report"$'\n'"Cannot write to file $path/out.rom." ] ||
      wrong+=("status 1, and the output ends: $(tail -n 1 "$work/stdout")")
    case $path in
      # Only a failed flush of the directory, after the rename, leaves the
      # image whole in place with status 1: it may not outlive a crash.
      new | replaced) if [ -e "$target" ] && cmp -s "$target" "$work/image"; then
        ((placed++))
      elif [ "$path" = new ]; then
        [ ! -e "$target" ] || wrong+=("status 1, but the new target exists")
      else
        cmp -s "$target" "$work/old" || wrong+=("status 1, but the target changed")
      fi ;;
      inplace)
        local size
        size=$(stat -c %s "$target")
        if ! cmp -s "$target" "$work/old" && ! cmp -s -n "$size" "$target" "$work/image"; then
          wrong+=("status 1, and the target is neither as it was nor part of the image")
        fi
        ;;
    esac
  else
    wrong+=("status $status: $(tail -n 1 "$work/stderr")")
  fi
  if ((${#wrong[@]})); then
    local IFS=';'
    failures+=("$what: ${wrong[*]}")
  fi
}

declare -A calls_seen
occurrences=0
for path in "${paths[@]}"; do
  table=$(output_calls "$work/trace.$path")
  names=$(awk '{print $1}' <<<"$table" | sort | uniq -c | awk '{printf " %s x%s", $2, $1}')
  echo "$path: $(wc -l <<<"$table") calls after the report:$names"
  while read -r call occurrence; do
    calls_seen[$call]=1
    ((occurrences++))
    for error in "${errors[@]}"; do
      setup "$path"
      run "$path" -o /dev/null -e trace="$call" -e inject="$call:error=$error:when=$occurrence"
      ((runs++))
      check "$path" "$call" "$occurrence" "$error"
    done
  done <<<"$table"
done

echo "table: ${#calls_seen[@]} system calls, $occurrences occurrences over ${#paths[@]} paths," \
  "x ${#errors[@]} errors = $runs runs"
if ((${#failures[@]})); then
  printf '%s\n' "${failures[@]}"
  echo "${#failures[@]} of $runs runs did not end whole or as they were"
  exit 1
fi
echo "every run ended whole or as it was ($placed with the image in place and a failed" \
  "flush of the directory)"

#!/bin/sh
# Runs the start-up bench once with a copy of the executable in a folder of its own, without
# the parts it loads from beside itself: its stdio server cannot start there, and the bench
# must say so and end normally.
set -u
bench=$1
exe=$2
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
cp "$exe" "$dir/tovira" || exit 1
out=$("$bench" --reps=1 --model-delay-ms=0 --tovira="$dir/tovira" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 0 ]; then
  echo "the bench ended with status $status" >&2
  exit 1
fi
case $out in
  *"runs that failed: stdio 1,"*) exit 0 ;;
esac
echo "the bench did not report the failed runs" >&2
exit 1

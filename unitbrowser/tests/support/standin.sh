#!/bin/sh
# Stand-in for the command-line tools a configured command runs.
#   standin.sh args FILE ARG...   writes each ARG on a line of FILE, prints to both streams
#   standin.sh fail CODE          prints a line and ends with CODE
#   standin.sh ask                asks a question and prints the answer read
#   standin.sh sleep PIDFILE      writes its pid and sleeps
#   standin.sh keys FILE COUNT    prompts, then keeps COUNT bytes of its input in FILE
what=$1; shift
case "$what" in
args) out=$1; shift; : > "$out"; for a in "$@"; do printf '%s\n' "$a" >> "$out"; done
      echo "to stdout"; echo "to stderr" >&2 ;;
fail) echo "failing"; exit "$1" ;;
ask)  printf 'Store key in cache? (y/n) '; read -r answer; echo "answer=$answer" ;;
sleep) echo $$ > "$1"; exec sleep 600 ;;
keys) printf 'Type: '; dd bs=1 count="$2" of="$1" 2>/dev/null ;;
*) exit 64 ;;
esac

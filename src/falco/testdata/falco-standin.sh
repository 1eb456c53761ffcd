#!/bin/bash
# Stand-in for Falco in the manager's unit tests. It works in the directory it was copied to:
#   starts  - gets "<pid> <arguments>" for every start
#   terms   - gets "<pid>" for every SIGTERM it honoured
#   mode    - read at start: "ignore-term" ignores SIGTERM; "exit N" exits at once with status N
#   control - a FIFO; a line "exit" makes one running stand-in exit with status 3
#   ready   - a FIFO that gets "<pid>" once the stand-in has set up its signal handling
# It starts no child processes, so killing it leaves nothing behind.
dir=$(dirname "$0")
echo "$$ $*" >>"$dir/starts"
mode=$(cat "$dir/mode" 2>/dev/null)
case "$mode" in
exit*) exit "${mode#exit }" ;;
ignore-term) trap '' TERM ;;
*) trap 'echo "$$" >>"$dir/terms"; exit 0' TERM ;;
esac
[ -p "$dir/ready" ] && echo "$$" >"$dir/ready"
exec 3<>"$dir/control"  # opened read-write, the FIFO never reports end of file
while :; do
  # bash can miss a signal that lands just before a blocking read starts, so each read gives up after a
  # moment and a pending trap runs then.
  if read -r -t 0.2 line <&3 && [ "$line" = exit ]; then
    exit 3
  fi
done

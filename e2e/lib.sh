# Shared by the end-to-end scripts: counted checks, Windows paths, and screenshots on request.

passed=0 failed=0
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name" >&2
  fi
}

winpath() { printf 'Z:%s' "${1//\//\\}"; }

# start_shot_watcher DIR: in the background, a picture of the whole screen for each DIR/NAME.want a
# test program writes, as DIR/NAME.png (the .want removed then); its process id in $watcher.
start_shot_watcher() {
  local dir=$1
  (
    while :; do
      for want in "$dir"/*.want; do
        [ -e "$want" ] || continue
        name=${want%.want}
        sleep 0.5  # let the last repaint land
        import -window root "$name.tmp.png" 2>/dev/null && mv "$name.tmp.png" "$name.png"
        rm -f "$want"
      done
      sleep 0.2
    done
  ) &
  watcher=$!
}

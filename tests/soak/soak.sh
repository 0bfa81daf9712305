#!/usr/bin/env bash
# Soak run: repeated firmware updates of simulated modules over USB and TCP, direct and through a
# router, with a random upgrade fault injected in a share of them, downloads from update servers
# that fail now and then, and concurrent discovery runs. Prints what happened and the figures
# that must stay 0 (false successes, damaged store files, leaked descriptors).
#
# Run by `./run soak [MINUTES]`, already inside a private network namespace. With SOAK_KEEP set to
# a folder, the output and flash of every finding are kept there.
# $1: the folder holding the built programs; $2: minutes to run (default 20).
set -uo pipefail

# --- One update step ----------------------------------------------------------------------------------

# Runs the tool with "$@" in the background and samples its peak memory and descriptors until it
# ends; leaves exit status, peak kB and most descriptors in $tool_status, $tool_kb, $tool_fds.
run_tool() {
  local out=$1; shift
  timeout 180 "$bin/Updater" "$@" > "$out" 2>&1 &
  local pid=$!
  tool_kb=0 tool_fds=0
  local child
  while kill -0 "$pid" 2>/dev/null; do
    child=$(cat /proc/$pid/task/$pid/children 2>/dev/null | awk '{print $1}')
    if [ -n "$child" ] && [ -r "/proc/$child/status" ]; then
      local kb fds
      kb=$(awk '/^VmHWM/ {print $2}' "/proc/$child/status" 2>/dev/null || echo 0)
      fds=$(ls "/proc/$child/fd" 2>/dev/null | wc -l)
      [ "${kb:-0}" -gt "$tool_kb" ] && tool_kb=$kb
      [ "$fds" -gt "$tool_fds" ] && tool_fds=$fds
    fi
    sleep 0.05
  done
  wait "$pid"
  tool_status=$?
}

# Discovery runs beside the update, started at random moments of its first two seconds.
concurrent_discovery() {
  local runs=${SOAK_DISCOVERIES:-0} i
  for ((i = 0; i < runs; i++)); do
    sleep "0.$((RANDOM % 10))"
    timeout 60 "$bin/Updater" -D -u "$flaky_url" -i "$work/discover-store" >/dev/null 2>&1
  done
}

# The part of one update that runs where the module can be reached (under usb-sim for USB).
# Arguments: the result folder, then the tool's arguments.
update_step() {
  local result=$1; shift
  local sim_pid=${SIM_PID:-$PPID}
  ls "/proc/$sim_pid/fd" | wc -l > "$result/sim-fds-before"
  concurrent_discovery &
  local discovery=$!
  run_tool "$result/out" "$@"
  wait "$discovery"
  sleep 0.3
  ls "/proc/$sim_pid/fd" | wc -l > "$result/sim-fds-after"
  echo "$tool_status $tool_kb $tool_fds" > "$result/tool"
}

# Called again under usb-sim, where the emulated bus is visible: one update step, nothing else.
if [ "${1:-}" = --step ]; then
  bin=$2 flaky_url=$3 work=$5
  shift 5
  update_step "$@"
  exit 0
fi

bin=$1
minutes=${2:-20}
work=$(mktemp -d)
holder=""
servers=()

cleanup() {
  for pid in "${servers[@]}" $holder; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- The modules ---------------------------------------------------------------------------------
# name:transport:serial:router:model (router "-" for a direct module)
targets=(
  usb-direct:usb:1A2B3C4D:-:Beryl
  usb-routed:usb:2181F0EE:0BADBEEF:Dolomite
  tcp-direct:tcp:3C4D5E6F:-:Beryl
  tcp-routed:tcp:5E6F7081:4D5E6F70:Dolomite
)
faults=(bad-sum:1 bad-sum:5 refuse-prepare no-return lose-load)
model_number() { [ "$1" = Beryl ] && echo 4 || echo 13; }

# --- Builds on two update servers ------------------------------------------------------------------
server_root=$work/server
mkdir -p "$server_root" "$work/images"
head -c 1024 /dev/urandom > "$work/images/loader.bin"
for target in "${targets[@]}"; do
  IFS=: read -r _ _ serial _ model <<< "$target"
  mkdir -p "$server_root/$serial"
  for build in 1041:2.11.1 1042:2.11.2; do
    number=${build%%:*}
    head -c 16384 /dev/urandom > "$work/images/$serial-$number.bin"
    "$bin/bird-writer" -o "$server_root/$serial/$number.bird" -m "$model" -s "$serial" \
      -v "${build#*:}" -b "$number" -l "$work/images/loader.bin@0x10000000" \
      -f "$work/images/$serial-$number.bin@0x8000" >/dev/null
    echo "$number;${build#*:}" >> "$server_root/$serial/builds.txt"
  done
  printf 'firmware=soak-main\n' > "$server_root/$serial/device.txt"
done

# Starts an update server with `$@`; sets $url and records its pid.
start_server() {
  local out=$work/server-${#servers[@]}.out
  "$bin/update-server-sim" --root "$server_root" --port 0 "$@" > "$out" &
  servers+=($!)
  for _ in $(seq 100); do grep -q listening "$out" 2>/dev/null && break; sleep 0.05; done
  url="http://$(sed -n 's/^listening on //p' "$out")/cgi/u"
}
# A download makes 4 requests (hi, qu, builds, bird): failing every 7th and 9th request lets the
# failure fall on each of them in turn instead of always on the same one.
start_server --fail-every 7:status500; flaky_url=$url
start_server --fail-every 9:cut; cutting_url=$url
server_fds_before=()
for pid in "${servers[@]}"; do server_fds_before+=("$(ls /proc/$pid/fd | wc -l)"); done

# --- A far side for the modules on the network ---------------------------------------------------
unshare -n sleep 1000000 &
holder=$!
sleep 0.2
ip link add tln0 type veth peer name tlf0 netns "$holder"
ip addr add 10.213.0.1/24 dev tln0
ip link set tln0 up
nsenter -t "$holder" -n ip link set lo up
nsenter -t "$holder" -n ip addr add 10.213.0.2/24 dev tlf0
nsenter -t "$holder" -n ip link set tlf0 up
for _ in $(seq 50); do ip -o link show dev tln0 | grep -q 'state UP' && break; sleep 0.1; done

attempted=0 succeeded=0 failed=0 false_success=0 unverified=0 hung=0 damaged=0 unexpected=0
peak_kb=0 peak_fds=0 sim_leaks=0
declare -A failure_lines=()
declare -A by_kind=()

# Keeps the evidence of a finding in $SOAK_KEEP (a folder), when set.
keep() {
  [ -n "${SOAK_KEEP:-}" ] && mkdir -p "$SOAK_KEEP" && cp -r "$1" "$SOAK_KEEP/$2"
  return 0
}

# Checks every stored build against the server's copy; counts and keeps damaged ones.
check_store() {
  local store=$1 serial=$2 file number
  for file in "$store"/updater/*/*.bird; do
    [ -e "$file" ] || continue
    number=$(basename "$file" .bird)
    if ! cmp -s "$file" "$server_root/$serial/$number.bird"; then
      damaged=$((damaged + 1))
      echo "damaged store file after cycle $attempted: ${file#$work/} (server copy differs)"
      keep "$file" "damaged-$attempted.bird"
      rm -f "$file"  # the next cycle starts from a sound store
    fi
  done
}

one_update() {
  local target=${targets[RANDOM % ${#targets[@]}]}
  local name transport serial router model
  IFS=: read -r name transport serial router model <<< "$target"
  local fault="" source=file url=$flaky_url
  [ $((RANDOM % 3)) -eq 0 ] && fault=${faults[RANDOM % ${#faults[@]}]}
  [ "$name" = tcp-routed ] && fault=""  # tessaline-sim injects faults into its own module only
  if [ $((RANDOM % 2)) -eq 0 ]; then
    source=download
    [ $((RANDOM % 2)) -eq 0 ] && url=$cutting_url
  fi
  local discoveries=$((RANDOM % 3))
  export SOAK_DISCOVERIES=$discoveries
  local result=$work/cycle
  rm -rf "$result"; mkdir -p "$result"
  local store=$work/store-$serial flash=$result/flash
  local args=(-U -d "$serial" -u "$url" -i "$store")
  [ "$source" = download ] && args=(-G "${args[@]}")
  [ "$source" = file ] && args+=(-f "$server_root/$serial/1042.bird")
  [ "$router" != - ] && args+=(-r "$router")
  attempted=$((attempted + 1))
  local kind="$name ${source}${fault:+ fault=$fault}"
  [ "$discoveries" -gt 0 ] && kind+=" +D"

  if [ "$transport" = usb ]; then
    local sim=(--block-size "$serial:1024" --flash "$serial:$flash"
               --upgrade-to "$serial:2.11.2:1042")
    if [ "$router" = - ]; then
      sim+=(--module "$serial:4" --firmware "$serial:2.11.1:1041")
    else
      sim+=(--module "$router:4" --address "$router:6" --submodule "$router:4:$serial:13"
            --firmware "$serial:2.11.1:1041")
    fi
    [ -n "$fault" ] && sim+=(--upgrade-fault "$serial:$fault")
    timeout 300 "$bin/usb-sim" "${sim[@]}" -- "$0" --step "$bin" "$flaky_url" \
      "$cutting_url" "$work" "$result" "${args[@]}" > "$result/sim.out" 2>&1
  else
    local sim=(--bind 10.213.0.2 --discovery --model "$(model_number "$model")" --version 2.11.1
               --build 1041 --block-size 1024)
    if [ "$router" = - ]; then
      sim+=(--serial "$serial" --upgrade-to 2.11.2:1042 --flash "$flash")
      [ -n "$fault" ] && sim+=(--upgrade-fault "$fault")
    else
      sim+=(--serial "$router" --submodule "4:$serial:13")
    fi
    nsenter -t "$holder" -n "$bin/tessaline-sim" "${sim[@]}" > "$result/sim.out" 2>&1 &
    local sim_pid=$!
    for _ in $(seq 100); do grep -q listening "$result/sim.out" && break; sleep 0.05; done
    SIM_PID=$sim_pid update_step "$result" "${args[@]}"
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi

  local status=99 kb=0 fds=0
  [ -r "$result/tool" ] && read -r status kb fds < "$result/tool"
  [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
  [ "$fds" -gt "$peak_fds" ] && peak_fds=$fds
  local before after
  before=$(cat "$result/sim-fds-before" 2>/dev/null || echo 0)
  after=$(cat "$result/sim-fds-after" 2>/dev/null || echo 0)
  if [ "$after" -gt "$before" ]; then
    sim_leaks=$((sim_leaks + after - before))
    echo "simulator descriptors $before -> $after in cycle $attempted ($kind)"
  fi

  if [ "$status" = 0 ]; then
    if [ "$name" = tcp-routed ]; then
      unverified=$((unverified + 1)); succeeded=$((succeeded + 1))
    elif cmp -s "$flash" "$work/images/$serial-1042.bin"; then
      succeeded=$((succeeded + 1))
    else
      false_success=$((false_success + 1))
      echo "FALSE SUCCESS in cycle $attempted ($kind): exit 0, flash differs from the image"
      keep "$result" "false-success-$attempted"
      sed 's/^/    /' "$result/out" | tail -5
    fi
    by_kind["$kind ok"]=$((${by_kind["$kind ok"]:-0} + 1))
  else
    [ "$status" = 124 ] && hung=$((hung + 1))
    failed=$((failed + 1))
    local last
    last=$(grep -v '^\s*$' "$result/out" 2>/dev/null | tail -1)
    [ "$status" = 124 ] && last="(no end within 180 s)"
    failure_lines["exit $status: $last"]=$((${failure_lines["exit $status: $last"]:-0} + 1))
    by_kind["$kind failed"]=$((${by_kind["$kind failed"]:-0} + 1))
    # A sound module, a sound file and at most one wrong checksum: this one had to succeed.
    if [ "$source" = file ] && { [ -z "$fault" ] || [ "$fault" = bad-sum:1 ]; }; then
      unexpected=$((unexpected + 1))
      echo "unexpected failure in cycle $attempted ($kind): exit $status, last line: $last"
      keep "$result" "unexpected-$attempted"
    fi
  fi
  [ "$source" = download ] && check_store "$store" "$serial"
}

end=$((SECONDS + minutes * 60))
echo "soak: $minutes minutes, work folder removed at the end"
while [ $SECONDS -lt $end ]; do one_update; done

server_leaks=0
for i in "${!servers[@]}"; do
  after=$(ls "/proc/${servers[$i]}/fd" | wc -l)
  [ "$after" -gt "${server_fds_before[$i]}" ] && server_leaks=$((server_leaks + after - server_fds_before[i]))
done

echo
echo "== soak results after $((SECONDS / 60)) minutes"
echo "updates attempted:         $attempted"
echo "succeeded:                 $succeeded (of which $unverified through the TCP router, flash not dumped)"
echo "failed:                    $failed (of which $hung did not end within 180 s), by last line:"
for line in "${!failure_lines[@]}"; do printf '    %4d  %s\n' "${failure_lines[$line]}" "$line"; done
echo "failed that had to succeed: $unexpected (sound module and file, at most one bad checksum)"
echo "false successes:           $false_success"
echo "damaged store files:       $damaged"
echo "tool peak memory:          $peak_kb kB"
echo "tool most descriptors:     $peak_fds"
echo "simulator leaked fds:      $sim_leaks"
echo "update server leaked fds:  $server_leaks"
echo "by kind (+D: with concurrent discovery runs):"
for kind in "${!by_kind[@]}"; do printf '    %4d  %s\n' "${by_kind[$kind]}" "$kind"; done | sort -k2
[ "$false_success" -eq 0 ] && [ "$damaged" -eq 0 ]

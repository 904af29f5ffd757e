# Shared by scripts/run.sh, scripts/try.sh and the walkthrough test: which program a name
# starts, which process of it runs on a run folder now, and what that process says it listens
# on. Sourced, not run.

# The program that `scripts/run.sh NAME` starts; empty for a name it does not know.
quv_service_id() {
  case "$1" in
    messenger) echo quvmessengerservice ;;
    scheduler) echo quvschedulerservice ;;
    wsservice) echo quvwsservice ;;
    mobile) echo quvmobileservice ;;
    docservices) echo quvautomation ;;
    exchange) echo quvexchangeservice ;;
    sqlqueue) echo quvsqlqueueservice ;;
    *) return 1 ;;
  esac
}
QUV_PROGRAM_NAMES="messenger, scheduler, wsservice, mobile, docservices, exchange, sqlqueue"

# The process id of the program BUILD/bin/ID that runs now on the run folder RUN (the argument
# that names RUN/settings or RUN/settings/quvautomation.ini on its command line), or nothing.
# Read from the processes themselves: a file left by an earlier run could name a process that
# is gone or one that has nothing to do with this run.
quv_program_pid() {
  local run=$1 id=$2 build=$3 exe proc pid
  exe=$(readlink -f "$build/bin/$id" 2>/dev/null) || return 0
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/exe" 2>/dev/null)" = "$exe" ] || continue
    grep -q ' Z ' "$proc/stat" 2>/dev/null && continue
    if tr '\0' '\n' < "$proc/cmdline" 2>/dev/null \
        | grep -qxF -e "$run/settings" -e "$run/settings/quvautomation.ini"; then
      pid=${proc#/proc/}
      echo "$pid"
      return 0
    fi
  done
}

# The log file of a service's process: LOGDIR/<id>_<time>_<pid>.log.
quv_program_log() {
  ls -t "$1"/*_"$2".log 2>/dev/null | head -n 1
}

# What the process says it listens on, one line each "internal PORT", "http PORT", "https PORT"
# or "protocol NAME http|raw PORT", from the lines its start logs once a listener is open.
quv_listening() {
  local log
  log=$(quv_program_log "$1" "$2")
  [ -n "$log" ] || return 0
  grep -a -h -e '::start: listening on ' -e '::start: protocol .* listening on ' "$log" 2>/dev/null | sed -n \
    -e 's/.*::start: listening on internal port \([0-9][0-9]*\).*/internal \1/p' \
    -e 's/.*::start: listening on \(https*\) port \([0-9][0-9]*\).*/\1 \2/p' \
    -e 's/.*::start: protocol \([^ ]*\) listening on \([a-z]*\) port \([0-9][0-9]*\).*/protocol \1 \2 \3/p'
}

# Whether the process's start has run to its end (or ended it).
quv_started() {
  local log
  log=$(quv_program_log "$1" "$2")
  [ -n "$log" ] && grep -a -q -e 'QUVServiceBase::afterStart: end' -e 'QUVServiceBase::stopInStart' "$log" 2>/dev/null
}

# A port that nothing on this machine listens on at the moment.
quv_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# A URL with its password replaced by "***", for printing.
quv_mask_url() {
  printf '%s\n' "$1" | sed -E 's#^([a-z]+://[^:/@]*):[^@]*@#\1:***@#'
}

#!/usr/bin/env bash
# Builds everything (scripts/build.sh, after scripts/install-deps.sh has installed what is
# missing) and runs the main job in the foreground on SQLite, with everything it reads and
# writes kept under ./run/:
#   run/settings/quvservices.ini            common settings: the SQLite database run/data/service.db
#   run/settings/quvmessengerservice.ini    per-service settings (logLevel, logDeleteDays, env entries, ...)
#   run/xdg/QuvZarn/Server.conf             system settings naming the data folder run/data
#   run/data/quvmessengerservice/           data folder: log/ with the run's log files, the lock file
# For now the main job is the test service program (quvtestservice): `-e` runs it in the
# foreground, `-home` points it at run/settings. Existing settings files are left as they are.
# Ctrl-C ends it without its stop, so the next start turns that run's log into a ".crash" file.
#   usage: scripts/run.sh [more program options]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR="${QUV_BUILD_DIR:-build}"
RUN="$ROOT/run"

bash scripts/install-deps.sh
bash scripts/build.sh

mkdir -p "$RUN/settings" "$RUN/data" "$RUN/xdg/QuvZarn"
if [ ! -f "$RUN/settings/quvservices.ini" ]; then
  cat > "$RUN/settings/quvservices.ini" <<INI
companiesCount = 1
connectionName = Services
connectionId = Services
dbType = sqlite
dbName = $RUN/data/service.db
language = en
INI
fi
[ -f "$RUN/settings/quvmessengerservice.ini" ] || printf 'logLevel = Debug\n' > "$RUN/settings/quvmessengerservice.ini"
# The data folder is a system setting; a folder of our own first in XDG_CONFIG_DIRS holds it.
printf '[General]\nDataDir=%s\n' "$RUN/data" > "$RUN/xdg/QuvZarn/Server.conf"
export XDG_CONFIG_DIRS="$RUN/xdg${XDG_CONFIG_DIRS:+:$XDG_CONFIG_DIRS}"
export TMPDIR="$RUN"

echo "run: logs in $RUN/data/quvmessengerservice/log (Ctrl-C to end)"
exec "$BUILD_DIR/tests/shell/quvtestservice" -e -home "$RUN/settings" "$@"

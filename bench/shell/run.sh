#!/usr/bin/env bash
# Lumivane against a bare GTK 3 window, in one run, on a private Xvfb and
# session bus (xvfb-run, dbus-run-session).
#
#   bench/shell/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/dev}
lumivane="$build/app-shell/lumivane"
bare="$build/bench/shell/bench_shell_bare"
for b in "$lumivane" "$bare"; do
  [ -x "$b" ] || { echo "missing $b (cmake --build --preset dev --target lumivane bench_shell_bare)"; exit 1; }
done
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  python3 bench/shell/measure.py "$lumivane" "$bare"

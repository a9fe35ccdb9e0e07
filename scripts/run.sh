#!/usr/bin/env bash
# Runs the optimised core on the example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/dev/core/core
if [[ ! -x $bin ]]; then
  echo "core is not built yet: $bin is missing" >&2
  exit 1
fi
exec "$bin" -d examples -f examples/config.yaml "$@"

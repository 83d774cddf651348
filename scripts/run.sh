#!/usr/bin/env bash
# Installs what is missing, builds, and runs the node: run.sh [quorbel-node arguments]
# Without arguments it runs `quorbel-node listen`.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build"
if [ $# -eq 0 ]; then
  set -- listen
fi
exec "$here/build/cli/quorbel-node" "$@"

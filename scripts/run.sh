#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

"$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh"
exec "$ROOT/build/app/QuilmetRovoduzudired"

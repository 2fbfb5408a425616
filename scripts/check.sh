#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the README's test command.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/setup.sh"
"$here/build.sh"
"$here/test.sh" "$@"

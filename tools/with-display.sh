#!/usr/bin/env bash
# Runs a command on a private Xvfb display of its own, so that tests with windows never see
# each other's windows; the server ends with the command.
set -uo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/xvfb_lib.sh"
xvfb_start || { echo "with-display: Xvfb did not start" >&2; exit 1; }
"$@"
status=$?
xvfb_stop
exit $status

#!/usr/bin/env bash
# The power-cut matrix, or with --states the crash states of a move: see
# powercut.py for the options.  machine.sh runs the machines; the matrix, the
# checks and the reports are in Python.
command -v python3 >/dev/null || { echo "power cut test skipped: python3 is not installed"; exit 77; }
exec python3 -B -u "$(dirname "$0")/powercut.py" "$@"

#!/usr/bin/env bash
# Ends the wine server that the end-to-end run kept up.
prefix=$1
WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
exit 0

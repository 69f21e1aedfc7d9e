#!/bin/sh
# Runs a Windows test binary that creates windows on an Xvfb display of its own. A Wine session
# of this prefix that some display-less test started would make every window fail, so first
# wait (bounded) until no earlier session is left; CTest runs this entry alone (RUN_SERIAL).
timeout 60 wineserver -w 2>/dev/null
exec xvfb-run -a wine "$@"

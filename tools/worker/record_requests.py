#!/usr/bin/env python3
"""The stand-in worker behind a recorder, for tests that look at what the launcher asked of it.

    record_requests.py WORKER RECORD [worker arguments...]

Runs the stand-in worker script WORKER with the arguments that follow. Each request it receives
is appended to RECORD as a JSON line {"at": monotonic seconds, "method", "params"} before the
worker handles it.
"""

import json
import runpy
import sys
import time

REAL, RECORD = sys.argv.pop(1), sys.argv.pop(1)
worker = runpy.run_path(REAL, run_name="vardenne_worker_standin")
handle = worker["Worker"].handle


def recorded(self, raw):
    try:
        request = json.loads(raw)
    except ValueError:
        request = None
    if isinstance(request, dict):
        with open(RECORD, "a", encoding="utf-8") as f:
            f.write(json.dumps({"at": time.monotonic(), "method": request.get("method"),
                                "params": request.get("params")}) + "\n")
    handle(self, raw)


worker["Worker"].handle = recorded
sys.argv[0] = REAL
sys.exit(worker["main"]())

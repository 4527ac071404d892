#!/usr/bin/python3
"""The default web browser of a test home: records each URL it is asked to open.

Installed by harness.Home.install_fake_browser() as the handler of http and https; appends one
JSON line {"time", "args"} to $HOME/fake-browser.jsonl and ends.
"""

import json
import os
import sys
import time
from pathlib import Path

with open(Path(os.environ["HOME"]) / "fake-browser.jsonl", "a", encoding="utf-8") as record:
    record.write(json.dumps({"time": time.time(), "args": sys.argv[1:]}) + "\n")

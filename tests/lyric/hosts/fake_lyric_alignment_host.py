"""Fake lyric-alignment host for the tests.

Reads one JSON request line on stdin and follows tools/scenario.json beside
itself:
  request_file        save the request line there
  candidate           {"dir": "aligned", "name": "a.lrc", "text": "...", "pad_to": n}
                      writes <output_root>/lyrics/<dir>/<name>; "{candidate}" in
                      the writes below becomes its path
  grandchild_pid_file start a long sleeping child and write its pid there
  writes              strings written to stdout as they are, one after another
  pause_ms            pause after each write
  flood               bytes of "x" written without a line break
  hang                never end
  exit                exit code (0)
"""
import json
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "scenario.json"), encoding="utf-8") as f:
    scenario = json.load(f)

line = sys.stdin.readline()
if scenario.get("request_file"):
    with open(scenario["request_file"], "w", encoding="utf-8") as f:
        f.write(line)
request = json.loads(line)

candidate = ""
wanted = scenario.get("candidate")
if wanted:
    folder = os.path.join(request["output_root"], "lyrics", wanted.get("dir", "aligned"))
    os.makedirs(folder, exist_ok=True)
    candidate = os.path.join(folder, wanted.get("name", "aligned.lrc"))
    data = wanted.get("text", "").encode("utf-8")
    pad = wanted.get("pad_to", 0)
    if pad > len(data):
        data += b"\n" * (pad - len(data))
    with open(candidate, "wb") as f:
        f.write(data)

if scenario.get("grandchild_pid_file"):
    child = subprocess.Popen(["sleep", "300"])
    with open(scenario["grandchild_pid_file"], "w") as f:
        f.write(str(child.pid))

out = sys.stdout
for text in scenario.get("writes", []):
    out.write(text.replace("{candidate}", candidate.replace("\\", "\\\\")))
    out.flush()
    if scenario.get("pause_ms"):
        time.sleep(scenario["pause_ms"] / 1000.0)

if scenario.get("flood"):
    out.write("x" * scenario["flood"])
    out.flush()

if scenario.get("hang"):
    while True:
        time.sleep(1)

sys.exit(scenario.get("exit", 0))

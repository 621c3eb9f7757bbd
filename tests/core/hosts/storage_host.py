#!/usr/bin/env python3
"""Stand-in storage host for the storage job tests.

Writes its pid to the plan's "pid_file", reads standard input to its end,
appends what it got to the plan's "log" file, then plays the steps listed
under the request's "command" in the plan (a JSON file named by the
environment variable QUILLORA_FAKE_STORAGE_PLAN). Without steps it exits with 0 and
says nothing. Each step is an object with one key:

  {"line": value}        value as one compact JSON line
  {"raw": text}          text as is, no line end added
  {"flood": n}           n bytes of "x" without a line end
  {"wait_file": path}    wait until the file exists (exit 3 after 30 s)
  {"sleep": seconds}
  {"switch": options}    activate the migration of "request_file": marker in
                         the target, storage-state.json in the control root;
                         options {"with_id": false} leaves "migration_id" out
  {"grandchild": path}   start a sleeping child and write its pid to path
  {"exit": code}
"""

import json
import os
import subprocess
import sys
import time


def write(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def write_json(path, value):
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, separators=(",", ":"))


def write_pid(path, pid):
    with open(path + ".part", "w", encoding="utf-8") as f:
        f.write(str(pid))
    os.replace(path + ".part", path)


def switch(request, options):
    with open(request["request_file"], encoding="utf-8") as f:
        pending = json.load(f)
    write_json(os.path.join(pending["target"], ".quillora-user-data.json"), {"schema": 2})
    state = {
        "schema": 2,
        "data_root": pending["target"],
        "component_root": pending["component_root"],
        "high_notes_root": pending["high_notes_root"],
    }
    if options.get("with_id", True):
        state["migration_id"] = pending["migration_id"]
    write_json(os.path.join(pending["control_root"], "storage-state.json"), state)


def wait_file(path):
    deadline = time.monotonic() + 30
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            sys.exit(3)
        time.sleep(0.01)


def play(step, request):
    (kind, value), = step.items()
    if kind == "line":
        write(json.dumps(value, ensure_ascii=False, separators=(",", ":")) + "\n")
    elif kind == "raw":
        write(value)
    elif kind == "flood":
        block = "x" * 65536
        for _ in range(value // len(block)):
            write(block)
        write("x" * (value % len(block)))
    elif kind == "wait_file":
        wait_file(value)
    elif kind == "sleep":
        time.sleep(value)
    elif kind == "switch":
        switch(request, value)
    elif kind == "grandchild":
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        write_pid(value, child.pid)
    elif kind == "exit":
        sys.exit(value)


def main():
    with open(os.environ["QUILLORA_FAKE_STORAGE_PLAN"], encoding="utf-8") as f:
        plan = json.load(f)
    if "pid_file" in plan:
        write_pid(plan["pid_file"], os.getpid())
    received = sys.stdin.buffer.read()
    if "log" in plan:
        with open(plan["log"], "ab") as f:
            f.write(received)
    request = json.loads(received.split(b"\n", 1)[0])
    for step in plan.get(request.get("command"), []):
        play(step, request)


main()

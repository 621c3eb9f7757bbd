#!/usr/bin/env python3
"""Stand-in component host for the component panel tests.

Reads one component_install request line, looks the component up in the
catalog named by the request and acts out the entry's "fake_outcome" (a key
the application ignores):

  succeed   (default) runs through the install stages, writes ready.json and
            the component's interpreter or models folder into the store
  fail      reports the stage "download" and then a failed result with
            "fake_error_code" (default "COMPONENT_DOWNLOAD")
  hang      reports the stage "download" and waits until it is killed
  odd_stage reports a stage the panel does not know, then succeeds
"""

import json
import os
import sys
import time

STAGES = [("prepare", 0), ("download", 40), ("verify", 70), ("extract", 85), ("check", 95), ("ready", 100)]


def emit(event, snapshot, **extra):
    line = {"protocol": 1, "event": event, "snapshot": snapshot}
    line.update(extra)
    sys.stdout.write(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def running(component, stage, progress):
    emit("snapshot", {"task_id": "component-task", "state": "running", "stage": stage,
                      "progress": progress, "component_id": component})


def install(store, component, digest):
    folder = os.path.join(store, component, digest)
    if component == "models":
        os.makedirs(os.path.join(folder, "models", "studio"), exist_ok=True)
    else:
        interpreter = os.path.join(folder, ".venv-" + component, "bin", "python3")
        os.makedirs(os.path.dirname(interpreter), exist_ok=True)
        if not os.path.lexists(interpreter):
            os.symlink(sys.executable, interpreter)
    with open(os.path.join(folder, "ready.json"), "w", encoding="utf-8") as f:
        json.dump({"schema": 1, "id": component, "sha256": digest}, f)


def main():
    request = json.loads(sys.stdin.readline())
    options = request.get("options", {})
    component = options.get("component_id", "")
    with open(options["catalog"], encoding="utf-8") as f:
        catalog = json.load(f)
    entry = next((e for e in catalog.get("components", []) if e.get("id") == component), {})
    outcome = entry.get("fake_outcome", "succeed")
    finished = {"task_id": "component-task", "component_id": component}

    if outcome in ("fail", "hang"):
        running(component, "download", 40)
        if outcome == "hang":
            while True:
                time.sleep(60)
        emit("finished", dict(finished, state="failed", stage="download",
                              error_code=entry.get("fake_error_code", "COMPONENT_DOWNLOAD"), user_hint=""),
             report={"kind": "component_install"})
        return 1

    stages = [("unpack_cache", 60)] if outcome == "odd_stage" else STAGES
    for stage, progress in stages:
        running(component, stage, progress)
    install(options["store"], component, entry["sha256"])
    emit("finished", dict(finished, state="succeeded", stage="ready"),
         report={"kind": "component_install", "voice_training_verified": False})
    return 0


if __name__ == "__main__":
    sys.exit(main())

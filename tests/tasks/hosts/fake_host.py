#!/usr/bin/env python3
"""Stand-in task host for the bridge tests.

Reads one request line from standard input and acts out a scenario, taken
from the request's options ("scenario") or else from the environment variable
QUILLORA_FAKE_HOST_SCENARIO. Options the scenarios read:

  task_id      the run's task id (default "fake-task")
  pid_file     where the host writes its pid ("grandchild": "<host pid> <grandchild pid>")
  echo_file    where "echo" writes what the host received
  bytes        how many bytes "flood" writes without a line end
  then         what "flood", "grandchild", "train" and "lines" do afterwards:
               "hang", or else end
  lines        raw lines that "lines" writes, in order ("\n" added to each)
  last_raw     "lines": a last piece written without "\n"
  exit         "lines": exit code (default 0)
  pause_ms     "lines": pause before each line; "train": between steps
  steps        "train": list of [stage, counter] progress snapshots
  report       "succeed": report written instead of the kind's valid one

The editor's hosts get no scenario options; they read the environment:
  QUILLORA_FAKE_ERROR_CODE  "fail": the error code when the options give none
  QUILLORA_FAKE_ECHO_FILE   "separate_pair", "analyze_beats": the request is
                            written there first
  QUILLORA_FAKE_BEATS       "analyze_beats": the text of beats.json
  QUILLORA_FAKE_BEATS_FILE  "analyze_beats": a file copied as beats.json
"separate_pair" copies the song file (a WAV) as both stems of a separated
pair under output_root/pairs/<key>, key = the first 32 hex digits of the
SHA-256 of the song path, and reports "vocal" and "cache_key".
"analyze_beats" writes beats.json into output_root/<stems_key> and reports
that folder as "result_dir".
"""

import hashlib
import json
import os
import shutil
import struct
import signal
import subprocess
import sys
import time

REPORT_KINDS = {
    "inspect": "dataset_inspection",
    "separate": "stem_separation",
    "train": "voice_training",
    "convert": "voice_conversion",
    "analyze": "song_analysis",
    "download": "model_download",
    "scan": "voice_library",
    "component_install": "component_install",
    "high_notes": "high_note_completion",
    "experiment": "experimental_cover",
}

COUNTERS = {"preprocess": "file_index", "features": "clip", "train": "step"}


def write_raw(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def emit(event, snapshot, **extra):
    line = {"protocol": 1, "event": event, "snapshot": snapshot}
    line.update(extra)
    write_raw(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n")


def running(task_id, stage, **detail):
    emit("snapshot", {"task_id": task_id, "state": "running", "stage": stage,
                      "progress": 0.5, "detail": detail})


def valid_report(command, options):
    report = {"kind": REPORT_KINDS.get(command, ""), "voice_training_verified": False,
              "actual_backend": "cpu", "result_dir": "/tmp/result"}
    if command == "train":
        report.update(reload_verified=True, steps=10)
    elif command == "high_notes":
        report.update(artifact={"file": "generated-high-notes.wav"}, requires_listening=True)
    elif command == "convert":
        report["artifacts"] = [{"file": f"{n}.wav"} for n in ("a", "b", "c", "d")]
    elif command == "experiment":
        report.update(requires_listening=True, cover_file="cover.wav", rate=44100)
    elif command == "analyze":
        report["sample_rate"] = 44100
    return report


def succeed(task_id, command, options):
    report = options.get("report", valid_report(command, options))
    emit("finished", {"task_id": task_id, "state": "succeeded", "stage": "done"}, report=report)
    return 0


def wav_shape(path):
    """(frames, rate) of a RIFF/WAVE file, from its fmt and data chunks."""
    with open(path, "rb") as f:
        data = f.read()
    pos, rate, align, frames = 12, 0, 0, 0
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if chunk == b"fmt ":
            rate = struct.unpack("<I", data[pos + 12:pos + 16])[0]
            align = struct.unpack("<H", data[pos + 20:pos + 22])[0]
        elif chunk == b"data" and align:
            frames = size // align
        pos += 8 + size + (size & 1)
    return frames, rate


def echo_request(request):
    path = os.environ.get("QUILLORA_FAKE_ECHO_FILE")
    if path:
        with open(path, "w", encoding="utf-8") as f:
            json.dump(request, f, ensure_ascii=False)


def separate_pair(task_id, request, options):
    echo_request(request)
    song = request["paths"][0]
    key = hashlib.sha256(song.encode("utf-8")).hexdigest()[:32]
    folder = os.path.join(request["output_root"], "pairs", key)
    os.makedirs(folder, exist_ok=True)
    emit("snapshot", {"task_id": task_id, "state": "running", "stage": "separate", "progress": 42})
    shutil.copyfile(song, os.path.join(folder, "vocals.wav"))
    shutil.copyfile(song, os.path.join(folder, "instrumental.wav"))
    frames, rate = wav_shape(song)
    complete = {"schema": 1, "cache_key": key,
                "source_name": os.path.splitext(os.path.basename(song))[0],
                "frames": frames, "rate": rate,
                "artifacts": [{"file": "vocals.wav"}, {"file": "instrumental.wav"}]}
    with open(os.path.join(folder, "complete.json"), "w", encoding="utf-8") as f:
        json.dump(complete, f, ensure_ascii=False)
    report = valid_report("separate", options)
    report.update(vocal=os.path.join(folder, "vocals.wav"), cache_key=key)
    emit("finished", {"task_id": task_id, "state": "succeeded", "stage": "done"}, report=report)
    return 0


def analyze_beats(task_id, request, options):
    echo_request(request)
    folder = os.path.join(request["output_root"], options.get("stems_key", "song"))
    os.makedirs(folder, exist_ok=True)
    emit("snapshot", {"task_id": task_id, "state": "running", "stage": "analyze", "progress": 37})
    target = os.path.join(folder, "beats.json")
    if os.environ.get("QUILLORA_FAKE_BEATS_FILE"):
        shutil.copyfile(os.environ["QUILLORA_FAKE_BEATS_FILE"], target)
    else:
        with open(target, "w", encoding="utf-8") as f:
            f.write(os.environ.get("QUILLORA_FAKE_BEATS", "{}"))
    report = valid_report("analyze", options)
    report["result_dir"] = folder
    emit("finished", {"task_id": task_id, "state": "succeeded", "stage": "done"}, report=report)
    return 0


def hang():
    while True:
        time.sleep(60)


def write_pids(options, *pids):
    path = options.get("pid_file")
    if not path:
        return
    with open(path + ".tmp", "w") as f:
        f.write(" ".join(str(p) for p in (os.getpid(),) + pids) + "\n")
    os.replace(path + ".tmp", path)


def start_grandchild(options):
    child = subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    write_pids(options, child.pid)
    return child


def main():
    raw = sys.stdin.readline()
    request = json.loads(raw)
    options = request.get("options", {})
    command = request.get("command", "")
    scenario = options.get("scenario") or os.environ.get("QUILLORA_FAKE_HOST_SCENARIO", "succeed")
    task_id = options.get("task_id", "fake-task")
    if scenario != "grandchild":
        write_pids(options)

    if scenario == "succeed":
        running(task_id, "work", index=1)
        running(task_id, "work", index=2)
        return succeed(task_id, command, options)

    if scenario == "fail":
        emit("finished", {"task_id": task_id, "state": "failed", "stage": "work",
                          "error_code": options.get("error_code",
                                                    os.environ.get("QUILLORA_FAKE_ERROR_CODE", "FAKE_FAILURE")),
                          "user_hint": options.get("user_hint", "")},
             report={"kind": "partial"})
        return 1

    if scenario == "separate_pair":
        return separate_pair(task_id, request, options)

    if scenario == "analyze_beats":
        return analyze_beats(task_id, request, options)

    if scenario == "crash":
        running(task_id, "work")
        os.kill(os.getpid(), signal.SIGKILL)

    if scenario == "hang":
        running(task_id, "work")
        hang()

    if scenario == "flood":
        write_raw("x" * int(options["bytes"]))
        if options.get("then") == "hang":
            hang()
        return 0

    if scenario == "garbage":
        write_raw("this is not json\n")
        hang()

    if scenario == "no_finished":
        running(task_id, "work")
        return 0

    if scenario == "grandchild":
        start_grandchild(options)
        running(task_id, "work")
        if options.get("then") == "hang":
            hang()
        return succeed(task_id, command, options)

    if scenario == "cancellable":
        running(task_id, "work")
        for line in sys.stdin:
            if json.loads(line).get("command") == "cancel":
                if options.get("ignore_cancel"):
                    continue
                emit("finished", {"task_id": task_id, "state": "cancelled", "stage": "work"},
                     report={"kind": "cancelled"})
                return 2
        return 0

    if scenario == "echo":
        rest = sys.stdin.readline() if options.get("read_more") else ""
        with open(options["echo_file"], "w", encoding="utf-8") as f:
            json.dump({"request": request, "argv": sys.argv, "cwd": os.getcwd(),
                       "flags": {"isolated": sys.flags.isolated,
                                 "dont_write_bytecode": sys.flags.dont_write_bytecode},
                       "rest": rest,
                       "request_bytes": len(raw.encode("utf-8")),
                       "env": {k: v for k, v in os.environ.items() if k.startswith("QUILLORA_")}},
                      f, ensure_ascii=False)
        return succeed(task_id, command, options)

    if scenario == "train":
        for index, (stage, counter) in enumerate(options.get("steps", [])):
            if index and options.get("pause_ms"):
                time.sleep(options["pause_ms"] / 1000)
            detail = {COUNTERS[stage]: counter} if stage in COUNTERS else {}
            running(task_id, stage, **detail)
        if options.get("then") == "hang":
            hang()
        return succeed(task_id, command, options)

    if scenario == "lines":
        for line in options.get("lines", []):
            if options.get("pause_ms"):
                time.sleep(options["pause_ms"] / 1000)
            write_raw(line + "\n")
        write_raw(options.get("last_raw", ""))
        if options.get("then") == "hang":
            hang()
        return int(options.get("exit", 0))

    sys.stderr.write(f"unknown scenario {scenario}\n")
    return 3


if __name__ == "__main__":
    sys.exit(main())

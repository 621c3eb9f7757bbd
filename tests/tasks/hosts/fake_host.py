#!/usr/bin/env python3
"""Stand-in for every Python task host: studio (train, scan, convert,
high_notes), inspection, separation, analysis, download, component install
and experiment. The same script is copied under each host's name.

It reads one request line from standard input, records it, acts out a
scenario, creates the files a real host would leave, and ends with the
kind's report and exit code. The default reports pass the bridge's checks.

WHERE THE SCENARIO COMES FROM (the first found wins)
  1. The request's options: "scenario" names a raw scenario (see RAW
     SCENARIOS); the bridge's own tests use these. Pages never send it.
  2. The scenario file "fake_host.json" in the records folder (the folder
     named by QUILLORA_FAKE_HOST_DIR, else the folder of this script). It
     maps a command ("convert", "scan", "inspect", "component_install", ...)
     to a scenario object, or to a list of them used one per run in request
     order (the last one repeats for later runs). A host killed before it
     has read its request records nothing and uses no entry: a test that
     cancels such a run waits for its request record first. A key "<command>:<id>"
     (id: the "component_id" option, else the "model_id" option) wins over
     the command's own key. Page tests write it.
  3. QUILLORA_FAKE_HOST_SCENARIO: an outcome name, no parameters.
  4. Otherwise the outcome "succeed" with the kind's defaults.

RECORDS (in the records folder)
  fake_requests.jsonl  one line per run, written before anything else:
                       {"request": the parsed request, "raw": the request
                       line as received without its line end, "run": the
                       run number of this command (1, 2, ...), "argv",
                       "cwd", "pid", "env": the QUILLORA_* variables}
  fake_cancels.jsonl   one line per cancel line received:
                       {"command": the request's command, "task_id"}

SCENARIO OBJECT (every key optional)
  outcome        "succeed" (default): the kind's work, files and report;
                 "fail": a failed finish, exit 1; "cancelled": a cancelled
                 finish without being asked, exit 2; "crash": killed by
                 SIGKILL after the snapshots; "hang": waits after the
                 snapshots until killed (a cancel line still ends it, as
                 the inspection host does); "no_finished": exits 0 with no
                 finish line; "garbage": writes a line that is not JSON and
                 waits until killed
  task_id        task id of every line (default "fake-<command>-<run>")
  snapshots      running snapshots written first, in place of the kind's
                 defaults: objects merged over {"task_id", "state":
                 "running"} (a "delay_ms" key is a pause before that line
                 and is not written), or strings written as raw lines
  pause_ms       pause before each snapshot
  gate           a file (relative to the records folder, or absolute): after
                 the snapshots the host waits until it exists, so a test can
                 look at a running task and then let it end
  ignore_cancel  while waiting, record cancel lines but do not end
  exit           exit code instead of the outcome's
  pid_file       where the host writes its pid ("<pid> <grandchild pid>"
                 with "grandchild")
  grandchild     true: start a "sleep 600" child first (it must not outlive
                 the host's job)
  stage, error_code, user_hint
                 "fail": the finished snapshot's fields (defaults: the
                 last snapshot's stage or "work", "FAKE_FAILURE", empty)
  finish_extra   object merged into the finished snapshot (any outcome),
                 e.g. {"file_index": 2, "diagnostic_error": "x"}
  report         "succeed": the report, replacing the kind's one (no files
                 are made then, besides "files")
  report_extra   "succeed": object merged over the kind's report
  files          "succeed": extra files to create before the finish, a list
                 of {"path": p, one of "text": s, "json": v, "bytes": n,
                 "wav": seconds, "dir": true, "link": target (a symbolic
                 link in place of whatever was there), "remove": true};
                 p is absolute or relative to
                 the output root and may hold {output_root}, {result_dir},
                 {model_root}, {project_root}, {records}

WHAT "succeed" DOES PER COMMAND (keys of the scenario object in brackets)
  inspect        reports every path with "duration_seconds" (an even share
                 of 600 s, [durations]: a list), "lossy" (mp3, aac, m4a,
                 ogg, opus, wma), "sample_rate" 44100, "sample_width" 2,
                 "channels" 1, "warnings" ("LOSSY_FORMAT" when lossy);
                 [file_reports]: objects merged into the entries by index
  separate       key = SHA-256 of the song file (of its path when it cannot
                 be read) [key]; writes <output_root>/pairs/<key>/ with
                 vocals.wav, instrumental.wav (16-bit stereo, [seconds] 2,
                 44100 Hz) and a registry-valid complete.json; "cache_hit"
                 is true when the pair was complete before
  analyze        writes <output_root>/<stems_key>/beats.json [beats, onsets,
                 silence_edges]
  train          writes <output_root>/models/<model_id>/complete.json with
                 "name" (the "name" option) and "reload_verified" true
                 [model_id] (default "voice-<run>"), [model_name],
                 [reload_verified]; steps 1..[train_steps] (default 3)
  scan           lists <output_root>/models: folders whose complete.json
                 says "reload_verified" true are usable, the others skipped
  convert        writes <output_root>/covers/<folder_name> (an existing
                 name gets " (2)", " (3)", ...) with the chosen outputs:
                 cover.<format>, instrumental.<format>,
                 converted_vocals.<format> (without "outputs": those three
                 and source_vocals.<format>)
  download       finds the "model_id" in requirements/studio-separators.json
                 of the project and writes <model_root>/studio/<filename>
                 [file_bytes] 1024; an unknown id or an unsafe filename fails
                 with "MODEL_UNKNOWN"
  high_notes     writes <output_root>/high-notes/<task_id>/ with
                 source-excerpt.wav and generated-high-notes.wav
  experiment     writes <output_root>/experiments/<task_id>/ with cover.wav
                 and postprocess/A.wav, B.wav, C.wav
  component_install
                 stages prepare, download, verify, extract, check, ready;
                 installs "component_id" into the "store" option: a catalog
                 component (ready.json and its interpreter, or the models
                 folder) or "high-notes" (the assets of the project's
                 requirements/high-note-assets manifest and ready.json)

RAW SCENARIOS (options "scenario", for the bridge's tests)
  succeed, fail, crash, hang, garbage, no_finished as above but with generic
  "work" snapshots and a report without files; and:
  flood        writes "bytes" bytes without a line end, then ends or
               ("then": "hang") hangs
  grandchild   starts a grandchild, then succeeds or ("then": "hang") hangs
  cancellable  waits for the cancel line and finishes cancelled
               ("ignore_cancel": keeps waiting)
  echo         writes what it received to "echo_file" ("read_more": also
               the next input line) and succeeds
  train        "steps": [stage, counter] snapshots, "pause_ms" between them,
               then creates "written_file" (if given) once every step is
               written, and succeeds or ("then": "hang") hangs
  lines        writes "lines" as they are, "pause_ms" before each, then
               "last_raw" without line end, and exits with "exit"
"""

import errno
import fcntl
import hashlib
import json
import math
import os
import select
import signal
import struct
import subprocess
import sys
import time
import wave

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
LOSSY = {".mp3", ".aac", ".m4a", ".ogg", ".opus", ".wma"}
CANCEL_LINE = "cancel"
HIGH_NOTES_VERSION = "soulx-svc-v1"


class Input:
    """Line reader over standard input that can wait with a time-out."""

    def __init__(self):
        self.buffer = b""
        self.closed = False

    def _fill(self, timeout):
        if self.closed:
            if timeout:
                time.sleep(timeout)
            return False
        ready, _, _ = select.select([0], [], [], timeout)
        if not ready:
            return False
        chunk = os.read(0, 65536)
        if not chunk:
            self.closed = True
            return False
        self.buffer += chunk
        return True

    def line(self, timeout=None):
        """The next line without its end, or None after `timeout` seconds
        (None: wait as long as input can come)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            if self.closed or (left is not None and left == 0.0):
                return None
            self._fill(left)
        text, self.buffer = self.buffer.split(b"\n", 1)
        return text.decode("utf-8")


STDIN = Input()


def write_raw(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def emit(event, snapshot, **extra):
    line = {"protocol": 1, "event": event, "snapshot": snapshot}
    line.update(extra)
    write_raw(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n")


def hang():
    while True:
        time.sleep(60)


def records_folder():
    return os.environ.get("QUILLORA_FAKE_HOST_DIR") or os.path.dirname(os.path.abspath(__file__))


def append_record(name, record):
    """Appends one JSON line under a lock; returns the earlier lines."""
    path = os.path.join(records_folder(), name)
    with open(path, "a+", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        earlier = [json.loads(line) for line in f.read().splitlines() if line.strip()]
        f.write(json.dumps(record, ensure_ascii=False) + "\n")
        f.flush()
        fcntl.flock(f, fcntl.LOCK_UN)
    return earlier


def record_request(raw, request):
    command = request.get("command", "")
    record = {"request": request, "raw": raw, "argv": sys.argv, "cwd": os.getcwd(), "pid": os.getpid(),
              "env": {k: v for k, v in os.environ.items() if k.startswith("QUILLORA_")}}
    path = os.path.join(records_folder(), "fake_requests.jsonl")
    with open(path, "a+", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        run = 1 + sum(1 for line in f.read().splitlines()
                      if line.strip() and json.loads(line)["request"].get("command") == command)
        record["run"] = run
        f.write(json.dumps(record, ensure_ascii=False) + "\n")
        f.flush()
        fcntl.flock(f, fcntl.LOCK_UN)
    return run


def scenario_for(request, run):
    path = os.path.join(records_folder(), "fake_host.json")
    try:
        with open(path, encoding="utf-8") as f:
            table = json.load(f)
    except FileNotFoundError:
        table = {}
    command = request.get("command", "")
    options = request.get("options", {})
    target = options.get("component_id") or options.get("model_id")
    entry = table.get(f"{command}:{target}") if target else None
    if entry is None:
        entry = table.get(command)
    if isinstance(entry, list):
        entry = entry[min(run, len(entry)) - 1] if entry else None
    if isinstance(entry, dict):
        return dict(entry)
    name = os.environ.get("QUILLORA_FAKE_HOST_SCENARIO")
    return {"outcome": name} if name else {}


def write_pids(params, *pids):
    path = params.get("pid_file")
    if not path:
        return
    with open(path + ".tmp", "w") as f:
        f.write(" ".join(str(p) for p in (os.getpid(),) + pids) + "\n")
    os.replace(path + ".tmp", path)


def start_grandchild(params):
    child = subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    write_pids(params, child.pid)
    return child


# ---------------------------------------------------------------- files

def write_wav(path, seconds, rate=44100, channels=2, tone=220.0):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    frames = max(1, int(seconds * rate))
    samples = bytearray()
    for i in range(frames):
        value = int(3000 * math.sin(2 * math.pi * tone * i / rate))
        samples += struct.pack("<h", value) * channels
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(samples))
    return frames


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_json(path, value):
    write_bytes(path, json.dumps(value, ensure_ascii=False).encode("utf-8"))


def write_audio(path, fmt, seconds=1.0):
    if fmt == "wav":
        write_wav(path, seconds)
    else:
        write_bytes(path, b"ID3\x04\x00\x00\x00\x00\x00\x00" + b"\xff\xfb\x90\x00" * 256)


def expand(text, places):
    for key, value in places.items():
        text = text.replace("{" + key + "}", value)
    return text


def make_files(entries, places):
    for entry in entries or []:
        path = expand(entry["path"], places)
        if not os.path.isabs(path):
            path = os.path.join(places["output_root"], path)
        if entry.get("remove") or "link" in entry:
            if os.path.lexists(path):
                os.remove(path)
            if "link" in entry:
                os.symlink(expand(entry["link"], places), path)
        elif entry.get("dir"):
            os.makedirs(path, exist_ok=True)
        elif "wav" in entry:
            write_wav(path, float(entry["wav"]))
        elif "json" in entry:
            write_json(path, entry["json"])
        elif "bytes" in entry:
            write_bytes(path, b"\0" * int(entry["bytes"]))
        else:
            write_bytes(path, expand(entry.get("text", ""), places).encode("utf-8"))


def sha256_of_file(path):
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    except OSError:
        return hashlib.sha256(path.encode("utf-8")).hexdigest()
    return digest.hexdigest()


def unique_folder(parent, name):
    candidate, n = os.path.join(parent, name), 2
    while os.path.exists(candidate):
        candidate, n = os.path.join(parent, f"{name} ({n})"), n + 1
    os.makedirs(candidate)
    return candidate


class Failure(Exception):
    def __init__(self, code, stage="work", hint=""):
        super().__init__(code)
        self.code, self.stage, self.hint = code, stage, hint


# ---------------------------------------------------------------- kinds
# Each kind: default running snapshots and the work of "succeed", which
# creates the files and returns (result_dir or "", report fields).

def snapshots_inspect(req, params):
    paths = req.get("paths", [])
    shots = [{"state": "preparing", "stage": "prepare", "progress": 0}]
    for i, _ in enumerate(paths):
        shots.append({"stage": "inspect", "progress": int(100 * (i + 1) / max(1, len(paths))),
                      "detail": {"file_index": i}})
    return shots


def work_inspect(req, params, ctx):
    paths = req.get("paths", [])
    durations = params.get("durations") or [600.0 / max(1, len(paths))] * len(paths)
    extras = params.get("file_reports", [])
    files = []
    for i, path in enumerate(paths):
        lossy = os.path.splitext(path)[1].lower() in LOSSY
        entry = {"path": path, "duration_seconds": float(durations[i] if i < len(durations) else 0.0),
                 "lossy": lossy, "sample_rate": 44100, "sample_width": 2, "channels": 1,
                 "warnings": ["LOSSY_FORMAT"] if lossy else []}
        if i < len(extras):
            entry.update(extras[i])
        files.append(entry)
    total = sum(float(f.get("duration_seconds", 0) or 0) for f in files)
    return "", {"files": files, "total_duration_seconds": total}


def snapshots_separate(req, params):
    return [{"stage": "separate", "progress": 40, "detail": {"chunk": 1, "chunks": 2}},
            {"stage": "separate", "progress": 80, "detail": {"chunk": 2, "chunks": 2}}]


def work_separate(req, params, ctx):
    song = req["paths"][0]
    key = params.get("key") or sha256_of_file(song)
    folder = os.path.join(req["output_root"], "pairs", key)
    description = os.path.join(folder, "complete.json")
    hit = os.path.isfile(description) and os.path.isfile(os.path.join(folder, "vocals.wav")) \
        and os.path.isfile(os.path.join(folder, "instrumental.wav"))
    seconds = float(params.get("seconds", 2.0))
    rate = 44100
    frames = max(1, int(seconds * rate))
    if not hit:
        write_wav(os.path.join(folder, "vocals.wav"), seconds, rate, tone=330.0)
        write_wav(os.path.join(folder, "instrumental.wav"), seconds, rate, tone=110.0)
        name = params.get("source_name", os.path.splitext(os.path.basename(song))[0])
        write_json(description, {"schema": 1, "artifacts": [{"file": "vocals.wav"}, {"file": "instrumental.wav"}],
                                 "cache_key": key, "source_name": name, "frames": frames, "rate": rate,
                                 "source_sha256": key})
    return folder, {"cache_key": key, "cache_hit": hit, "vocal": os.path.join(folder, "vocals.wav"),
                    "instrumental": os.path.join(folder, "instrumental.wav"),
                    "duration_seconds": frames / rate}


def snapshots_analyze(req, params):
    return [{"stage": "analyze", "progress": 50}]


def work_analyze(req, params, ctx):
    key = req.get("options", {}).get("stems_key") or ctx["task_id"]
    folder = os.path.join(req["output_root"], key)
    write_json(os.path.join(folder, "beats.json"),
               {"beats": params.get("beats", [0.5, 1.0, 1.5]), "onsets": params.get("onsets", [0.25]),
                "silence_edges": params.get("silence_edges", [])})
    return folder, {"sample_rate": 44100}


def train_total(params):
    return int(params.get("train_steps", 3))


def snapshots_train(req, params):
    total = train_total(params)
    shots = [{"stage": "preprocess", "detail": {"file_index": 1}},
             {"stage": "features", "detail": {"clip": 1}}]
    for step in range(1, total + 1):
        shots.append({"stage": "train", "actual_backend": "cpu", "progress": int(100 * step / total),
                      "detail": {"step": step, "total_steps": total, "actual_backend": "cpu"}})
    return shots


def work_train(req, params, ctx):
    options = req.get("options", {})
    model_id = params.get("model_id", f"voice-{ctx['run']}")
    folder = os.path.join(req["output_root"], "models", model_id)
    name = params.get("model_name", options.get("name", ""))
    write_json(os.path.join(folder, "complete.json"),
               {"name": name, "reload_verified": params.get("reload_verified", True), "model_id": model_id})
    return folder, {"steps": train_total(params), "reload_verified": True, "name": name}


def snapshots_scan(req, params):
    return [{"stage": "library_scan", "progress": 50}]


def work_scan(req, params, ctx):
    models = os.path.join(req["output_root"], "models")
    usable, skipped = [], []
    names = sorted(os.listdir(models)) if os.path.isdir(models) else []
    for name in names:
        try:
            with open(os.path.join(models, name, "complete.json"), encoding="utf-8") as f:
                verified = json.load(f).get("reload_verified") is True
        except (OSError, ValueError):
            verified = False
        if verified:
            usable.append({"model_id": name})
        else:
            skipped.append({"model_id": name, "message": f"{name}：模型未完成校验"})
    return "", {"scanned": len(names), "usable": usable, "skipped": skipped, "capped": False}


def snapshots_convert(req, params):
    shots = []
    for stage in ("separate", "convert"):
        for chunk in (1, 2):
            detail = {"chunk": chunk, "chunks": 2}
            if stage == "convert":
                detail["actual_backend"] = "cpu"
            shots.append({"stage": stage, "detail": detail})
    return shots


def work_convert(req, params, ctx):
    options = req.get("options", {})
    fmt = options.get("format", "wav")
    name = params.get("folder_name", options.get("folder_name") or "翻唱")
    folder = unique_folder(os.path.join(req["output_root"], "covers"), name)
    outputs = options.get("outputs")
    selected = outputs if outputs is not None else ["cover", "instrumental", "converted_vocals"]
    files = [("cover" if o == "cover" else o) + "." + fmt for o in selected]
    if outputs is None:
        files.append("source_vocals." + fmt)
    for file in files:
        write_audio(os.path.join(folder, file), fmt)
    report = {"format": fmt, "artifacts": [{"file": f} for f in files], "selected_outputs": selected}
    if "cover" in selected:
        report["cover_file"] = "cover." + fmt
    return folder, report


def snapshots_download(req, params):
    return [{"stage": "download", "progress": p} for p in (0, 42, 100)]


def work_download(req, params, ctx):
    model_id = req.get("options", {}).get("model_id", "")
    try:
        with open(os.path.join(os.getcwd(), "requirements", "studio-separators.json"), encoding="utf-8") as f:
            models = json.load(f).get("models", [])
    except (OSError, ValueError):
        models = []
    entry = next((m for m in models if isinstance(m, dict) and m.get("id") == model_id), None)
    filename = (entry or {}).get("filename", "")
    if not filename or os.path.isabs(filename) or ".." in filename.replace("\\", "/").split("/"):
        raise Failure("MODEL_UNKNOWN", "download", "")
    target = os.path.join(os.environ.get("QUILLORA_MODEL_ROOT", "models"), "studio", filename)
    write_bytes(target, b"\1" * int(params.get("file_bytes", 1024)))
    return "", {"model_id": model_id, "file": target}


def snapshots_high_notes(req, params):
    return [{"stage": s} for s in ("high_notes_analyze", "high_notes_generate", "high_notes_verify")]


def work_high_notes(req, params, ctx):
    folder = os.path.join(req["output_root"], "high-notes", ctx["task_id"])
    write_wav(os.path.join(folder, "source-excerpt.wav"), 4.0, channels=1)
    write_wav(os.path.join(folder, "generated-high-notes.wav"), 4.0, channels=1, tone=440.0)
    return folder, {"artifact": {"file": "generated-high-notes.wav"}, "requires_listening": True}


def snapshots_experiment(req, params):
    return [{"stage": "separation", "detail": {"chunk": 1, "chunks": 1}},
            {"stage": "flow_matching", "detail": {"chunk": 1, "chunks": 2, "step": 4, "steps": 8}},
            {"stage": "postprocess"}]


def work_experiment(req, params, ctx):
    folder = os.path.join(req["output_root"], "experiments", ctx["task_id"])
    write_wav(os.path.join(folder, "cover.wav"), 2.0)
    for variant in "ABC":
        write_wav(os.path.join(folder, "postprocess", variant + ".wav"), 2.0)
    return folder, {"requires_listening": True, "cover_file": "cover.wav", "rate": 44100}


def snapshots_component_install(req, params):
    component = req.get("options", {}).get("component_id", "")
    return [{"stage": s, "progress": p, "component_id": component}
            for s, p in (("prepare", 0), ("download", 40), ("verify", 70), ("extract", 85), ("check", 95),
                         ("ready", 100))]


def work_component_install(req, params, ctx):
    options = req.get("options", {})
    component, store = options.get("component_id", ""), options.get("store", "")
    if not store:
        raise Failure("COMPONENT_STORE", "prepare")
    if component == "high-notes":
        manifest_path = os.path.join(os.getcwd(), "requirements", "high-notes-assets.json")
        try:
            with open(manifest_path, "rb") as f:
                manifest = f.read()
            assets = json.loads(manifest).get("assets", [])
        except (OSError, ValueError):
            raise Failure("COMPONENT_MANIFEST", "verify")
        folder = os.path.join(store, "high-notes", HIGH_NOTES_VERSION)
        for asset in assets:
            write_bytes(os.path.join(folder, asset["path"]), b"\1" * int(asset.get("bytes", 0)))
        write_json(os.path.join(folder, "ready.json"),
                   {"schema": 1, "id": "high-notes", "version": HIGH_NOTES_VERSION,
                    "manifest_sha256": hashlib.sha256(manifest).hexdigest()})
        return "", {"component_id": component}
    try:
        with open(options.get("catalog", ""), encoding="utf-8") as f:
            catalog = json.load(f)
    except (OSError, ValueError):
        raise Failure("COMPONENT_CATALOG", "prepare")
    entry = next((e for e in catalog.get("components", []) if e.get("id") == component), None)
    if entry is None:
        raise Failure("COMPONENT_UNKNOWN", "prepare")
    folder = os.path.join(store, component, entry.get("sha256", ""))
    if component == "models":
        os.makedirs(os.path.join(folder, "models", "studio"), exist_ok=True)
    else:
        interpreter = os.path.join(folder, ".venv-" + component, "bin", "python3")
        os.makedirs(os.path.dirname(interpreter), exist_ok=True)
        if not os.path.lexists(interpreter):
            os.symlink(sys.executable, interpreter)
    write_json(os.path.join(folder, "ready.json"),
               {"schema": 1, "id": component, "sha256": entry.get("sha256", "")})
    return "", {"component_id": component}


KINDS = {name: (globals()["snapshots_" + name], globals()["work_" + name]) for name in REPORT_KINDS}


# ---------------------------------------------------------------- scenario

def base_report(command):
    return {"kind": REPORT_KINDS.get(command, ""), "voice_training_verified": False, "actual_backend": "cpu"}


def finish(task_id, state, stage, params, report=None, code=0):
    snapshot = {"task_id": task_id, "state": state, "stage": stage}
    snapshot.update(params.get("finish_extra", {}))
    extra = {} if report is None else {"report": report}
    emit("finished", snapshot, **extra)
    return int(params.get("exit", code))


def cancelled(task_id, stage, params):
    return finish(task_id, "cancelled", stage, params, {"kind": "cancelled"}, 2)


def wait(ctx, params, until):
    """Waits until `until()` holds (None: forever). Returns True when a cancel
    line ended the wait."""
    while until is None or not until():
        line = STDIN.line(0.05)
        if line is None:
            continue
        try:
            command = json.loads(line).get("command")
        except ValueError:
            command = None
        if command == CANCEL_LINE:
            append_record("fake_cancels.jsonl", {"command": ctx["command"], "task_id": ctx["task_id"]})
            if not params.get("ignore_cancel"):
                return True
    return False


def act(request, params, run):
    command = request.get("command", "")
    task_id = params.get("task_id", f"fake-{command}-{run}")
    ctx = {"command": command, "task_id": task_id, "run": run}
    outcome = params.get("outcome") or "succeed"
    if params.get("grandchild"):
        start_grandchild(params)
    else:
        write_pids(params)

    snapshots_of, work = KINDS.get(command, (lambda r, p: [{"stage": "work"}], None))
    stage = "work"
    shots = params["snapshots"] if "snapshots" in params else snapshots_of(request, params)
    for shot in shots:
        pause = params.get("pause_ms", 0)
        if isinstance(shot, dict):
            shot = dict(shot)
            pause += shot.pop("delay_ms", 0)
        if pause and wait(ctx, params, lambda end=time.monotonic() + pause / 1000: time.monotonic() >= end):
            return cancelled(task_id, stage, params)
        if isinstance(shot, str):
            write_raw(shot + "\n")
            continue
        snapshot = {"task_id": task_id, "state": "running"}
        snapshot.update(shot)
        stage = snapshot.get("stage", stage)
        emit("snapshot", snapshot)

    gate = params.get("gate")
    if gate:
        gate_path = gate if os.path.isabs(gate) else os.path.join(records_folder(), gate)
        if wait(ctx, params, lambda: os.path.exists(gate_path)):
            return cancelled(task_id, stage, params)

    if outcome == "crash":
        os.kill(os.getpid(), signal.SIGKILL)
    if outcome == "garbage":
        write_raw("this is not json\n")
        hang()
    if outcome == "hang":
        wait(ctx, params, None)
        return cancelled(task_id, stage, params)
    if outcome == "no_finished":
        return int(params.get("exit", 0))
    if outcome == "cancelled":
        return cancelled(task_id, stage, params)
    if outcome == "fail":
        return fail(task_id, params.get("stage", stage), params.get("error_code", "FAKE_FAILURE"),
                    params.get("user_hint", ""), params)

    places = {"output_root": request.get("output_root", ""), "model_root": os.environ.get("QUILLORA_MODEL_ROOT", ""),
              "project_root": os.getcwd(), "records": records_folder(), "result_dir": ""}
    report = base_report(command)
    if "report" in params:
        report = params["report"]
    elif work is not None:
        try:
            result_dir, fields = work(request, params, ctx)
        except Failure as failure:
            return fail(task_id, failure.stage, failure.code, failure.hint, params)
        if result_dir:
            report["result_dir"] = result_dir
            places["result_dir"] = result_dir
        report.update(fields)
    report.update(params.get("report_extra", {}))
    make_files(params.get("files"), places)
    return finish(task_id, "succeeded", "done", params, report)


def fail(task_id, stage, code, hint, params):
    snapshot = {"task_id": task_id, "state": "failed", "stage": stage, "error_code": code, "user_hint": hint}
    snapshot.update(params.get("finish_extra", {}))
    emit("finished", snapshot, report={"kind": "partial"})
    return int(params.get("exit", 1))


# ---------------------------------------------------------------- raw scenarios

def running(task_id, stage, **detail):
    emit("snapshot", {"task_id": task_id, "state": "running", "stage": stage,
                      "progress": 0.5, "detail": detail})


def valid_report(command, options):
    report = base_report(command)
    report["result_dir"] = "/tmp/result"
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


def succeed_raw(task_id, command, options):
    report = options.get("report", valid_report(command, options))
    emit("finished", {"task_id": task_id, "state": "succeeded", "stage": "done"}, report=report)
    return 0


def raw_scenario(scenario, request, raw):
    options = request.get("options", {})
    command = request.get("command", "")
    task_id = options.get("task_id", "fake-task")
    if scenario != "grandchild":
        write_pids(options)

    if scenario == "succeed":
        running(task_id, "work", index=1)
        running(task_id, "work", index=2)
        return succeed_raw(task_id, command, options)

    if scenario == "fail":
        return fail(task_id, "work", options.get("error_code", "FAKE_FAILURE"), options.get("user_hint", ""), {})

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
        return succeed_raw(task_id, command, options)

    if scenario == "cancellable":
        running(task_id, "work")
        ctx = {"command": command, "task_id": task_id}
        if wait(ctx, options, lambda: STDIN.closed and b"\n" not in STDIN.buffer):
            return cancelled(task_id, "work", {})
        return 0

    if scenario == "echo":
        rest = STDIN.line() if options.get("read_more") else ""
        with open(options["echo_file"], "w", encoding="utf-8") as f:
            json.dump({"request": request, "argv": sys.argv, "cwd": os.getcwd(),
                       "flags": {"isolated": sys.flags.isolated,
                                 "dont_write_bytecode": sys.flags.dont_write_bytecode},
                       "rest": (rest or "") + ("\n" if rest else ""),
                       "request_bytes": len(raw.encode("utf-8")) + 1,
                       "env": {k: v for k, v in os.environ.items() if k.startswith("QUILLORA_")}},
                      f, ensure_ascii=False)
        return succeed_raw(task_id, command, options)

    if scenario == "train":
        for index, (stage, counter) in enumerate(options.get("steps", [])):
            if index and options.get("pause_ms"):
                time.sleep(options["pause_ms"] / 1000)
            detail = {COUNTERS[stage]: counter} if stage in COUNTERS else {}
            running(task_id, stage, **detail)
        if options.get("written_file"):
            with open(options["written_file"], "w"):
                pass
        if options.get("then") == "hang":
            hang()
        return succeed_raw(task_id, command, options)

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


def main():
    raw = STDIN.line()
    if raw is None:
        return 3
    request = json.loads(raw)
    options = request.get("options", {})
    run = record_request(raw, request)
    if isinstance(options, dict) and options.get("scenario"):
        return raw_scenario(options["scenario"], request, raw)
    return act(request, scenario_for(request, run), run)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        sys.exit(errno.EPIPE)

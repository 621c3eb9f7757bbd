#!/usr/bin/env python3
"""Stand-in microphone probe worker for the probe dialog tests.

Started as "<script> --microphone-probe-worker"; reads the request to the end
of its input and acts out QUILLORA_FAKE_PROBE:

  split     the stage and result lines of four cases, written in pieces that
            cut lines (and characters) anywhere, several lines per piece too;
            exit 0
  three     three result lines, exit 0
  four_exit four result lines, exit 1
  error     one error line, exit 3
  hang      one stage line, then starts a grandchild and waits to be killed
  flood     stage lines beyond the dialog's output limit, then waits

QUILLORA_FAKE_PROBE_REQUEST: file that receives the request as read.
QUILLORA_FAKE_PROBE_PIDS: file that receives "<worker pid> <grandchild pid>" (hang).
"""

import json
import os
import subprocess
import sys
import time

CASES = [
    ("Quillora当前 Float32 格式 · 单流", "current", 1),
    ("Quillora当前 Float32 格式 · 双流", "current", 2),
    ("设备原生混音格式 · 单流", "native", 1),
    ("设备原生混音格式 · 双流", "native", 2),
]


def line(obj):
    return (json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")


def stage(case, stream, name):
    return line({"kind": "stage", "case": case, "stream": stream, "stage": name})


def result(case, profile, streams):
    obj = {"kind": "result", "case": case, "profile": profile, "streams": streams,
           "share_mode": "shared", "success": True, "stage": "capture_complete", "native_error": 0}
    for s in range(1, streams + 1):
        obj["frames_%d" % s] = 4800
        obj["silent_frames_%d" % s] = 0
        obj["discontinuities_%d" % s] = 0
    return line(obj)


def case_lines(count):
    out = b""
    for case, profile, streams in CASES[:count]:
        out += stage(case, 0, "CoCreateInstance") + stage(case, streams, "Capture")
        out += result(case, profile, streams)
    return out


def write(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def wait_forever():
    while True:
        time.sleep(1)


def main():
    if sys.argv[1:] != ["--microphone-probe-worker"]:
        return 9
    request = sys.stdin.buffer.read()
    echo = os.environ.get("QUILLORA_FAKE_PROBE_REQUEST")
    if echo:
        with open(echo, "wb") as f:
            f.write(request)
    mode = os.environ.get("QUILLORA_FAKE_PROBE", "split")
    if mode == "split":
        data = case_lines(4) + line({"kind": "complete", "cases": 4})
        cuts = [1, 7, 64, 3, 200, 41, 5, 900, 13]
        pos = 0
        i = 0
        while pos < len(data):
            step = cuts[i % len(cuts)]
            write(data[pos:pos + step])
            pos += step
            i += 1
            time.sleep(0.01)
        return 0
    if mode == "three":
        write(case_lines(3))
        return 0
    if mode == "four_exit":
        write(case_lines(4))
        return 1
    if mode == "error":
        write(line({"kind": "error", "stage": "CoInitializeEx", "native_error": -2147467259}))
        return 3
    if mode == "hang":
        write(stage(CASES[0][0], 1, "Initialize"))
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
        pids = os.environ.get("QUILLORA_FAKE_PROBE_PIDS")
        if pids:
            with open(pids + ".part", "w") as f:
                f.write("%d %d" % (os.getpid(), child.pid))
            os.replace(pids + ".part", pids)
        wait_forever()
    if mode == "flood":
        chunk = stage(CASES[0][0], 1, "GetDevice") * 200
        for _ in range(100):
            write(chunk)
        wait_forever()
    return 8


if __name__ == "__main__":
    sys.exit(main())

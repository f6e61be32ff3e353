#!/usr/bin/env python3
"""Instructions per plain request of the gateway, the steady measure beside bench/run's timings.

    python3 bench/instructions.py --bin build/bench/bench/gateway [--requests 2000] [--warmup 200]

Runs bench_gateway under callgrind in front of bench_upstream and sends 1 KB chat completions one
after another over one kept-alive connection. Instrumentation is on only for the measured
requests, so start-up, the catalog fetch and the warm-up are not counted. Needs valgrind.
"""
import argparse
import http.client
import os
import re
import subprocess
import sys
import tempfile

import bench


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--warmup", type=int, default=200)
    args = ap.parse_args()

    bench.WORK = tempfile.mkdtemp(prefix="movra-instr-")
    out_file = os.path.join(bench.WORK, "callgrind.out")
    upstream = bench.Proc([os.path.join(args.bin, "bench_upstream"), "--threads", "1"], "upstream")
    gateway = bench.Proc(
        ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--callgrind-out-file=" + out_file,
         os.path.join(args.bin, "bench_gateway"), "--upstream", upstream.url, "--threads", "2",
         "--dir", os.path.join(bench.WORK, "kvdb")],
        "gateway", timeout=300)
    try:
        host, port = gateway.url[len("http://"):].split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=60)
        payload = bench.body_of(1024)
        headers = {"Content-Type": "application/json", "Authorization": "Bearer " + bench.KEY_SELF}

        def send(n):
            for _ in range(n):
                conn.request("POST", "/v1/chat/completions", payload, headers)
                answer = conn.getresponse()
                answer.read()
                if answer.status != 200:
                    sys.exit(f"answer {answer.status}")

        send(args.warmup)
        subprocess.run(["callgrind_control", "-i", "on", str(gateway.pid)], check=True,
                       capture_output=True)
        send(args.requests)
        subprocess.run(["callgrind_control", "-i", "off", str(gateway.pid)], check=True,
                       capture_output=True)
        conn.close()
    finally:
        gateway.stop(timeout=300)
        upstream.stop()

    total = 0
    with open(out_file) as f:
        for line in f:
            m = re.match(r"(?:summary|totals): (\d+)", line)
            if m:
                total = int(m.group(1))
    print(f"{total / args.requests:,.0f} instructions per request "
          f"({args.requests} requests, {total:,} in all); profile: {out_file}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Two or more gateway builds (or settings) side by side, in alternating rounds.

    python3 bench/ab.py --side NAME=DIR[,VAR=VALUE...] --side NAME=DIR[,VAR=VALUE...]
                        [--conns 64] [--rounds 3] [--seconds 5]

Each side is a folder holding bench_gateway (and, for the first side, bench_upstream), with
environment settings for its gateway. Every round starts each side's gateway in turn in front of
the one mock upstream and sends 1 KB chat completions with wrk for the given time, after a 1 s
warm-up. One bench/run table is taken minutes after another, so a drift of the machine shows up
as a difference between builds; alternating rounds spread it over both. Prints requests per
second and the gateway's CPU per request for every run, then each side's means and their ratio to
the first side's. Needs wrk.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

KEY = "sk-real-eleven"  # the fixture's key of model m-a, charged by the base fee script


def body(size):
    head = '{"model":"m-a","messages":[{"role":"user","content":"'
    tail = '"}]}'
    return head + "x" * max(0, size - len(head) - len(tail)) + tail


def side(text):
    name, _, rest = text.partition("=")
    parts = rest.split(",")
    if not name or not parts[0]:
        raise argparse.ArgumentTypeError("expected NAME=DIR[,VAR=VALUE...]")
    env = dict(p.split("=", 1) for p in parts[1:])
    return name, parts[0], env


def first_line(proc):
    line = proc.stdout.readline().decode().strip()
    if not line.startswith("http://"):
        sys.exit("no URL from " + " ".join(proc.args))
    return line


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--side", type=side, action="append", required=True)
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    args = ap.parse_args()
    if len(args.side) < 2:
        sys.exit("give at least two sides")

    work = tempfile.mkdtemp(prefix="movra-ab-")
    script = os.path.join(work, "post.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\n'
                'wrk.headers["Content-Type"] = "application/json"\n'
                f'wrk.headers["Authorization"] = "Bearer {KEY}"\n'
                f"wrk.body = '{body(1024)}'\n")
    upstream = subprocess.Popen([os.path.join(args.side[0][1], "bench_upstream"), "--threads", "2"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    upstream_url = first_line(upstream)
    results = {name: [] for name, _, _ in args.side}
    try:
        for round_no in range(args.rounds):
            for name, folder, env in args.side:
                kvdb = tempfile.mkdtemp(dir=work)
                gateway = subprocess.Popen(
                    [os.path.join(folder, "bench_gateway"), "--upstream", upstream_url, "--dir",
                     os.path.join(kvdb, "kvdb")],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                    env={**os.environ, **env})
                try:
                    url = first_line(gateway) + "/v1/chat/completions"
                    wrk = ["wrk", "-t", str(min(args.conns, 4)), "-c", str(args.conns), "-s", script]
                    subprocess.run(wrk + ["-d", "1s", url], capture_output=True, check=True)
                    before = cpu_seconds(gateway.pid)
                    out = subprocess.run(wrk + ["-d", f"{args.seconds}s", url], capture_output=True,
                                         text=True, check=True).stdout
                    cpu = cpu_seconds(gateway.pid) - before
                finally:
                    gateway.stdin.close()
                    gateway.wait(timeout=60)
                requests = int(re.search(r"(\d+) requests in", out).group(1))
                if re.search(r"Non-2xx or 3xx responses: (\d+)", out) or requests == 0:
                    sys.exit(f"{name}: the gateway answered with errors:\n{out}")
                rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
                cpu_us = cpu * 1e6 / requests
                results[name].append((rps, cpu_us))
                print(f"round {round_no} {name}: {rps:,.0f} req/s, {cpu_us:.1f} us CPU per request",
                      flush=True)
    finally:
        upstream.stdin.close()
        upstream.wait(timeout=30)

    base_name = args.side[0][0]
    mean = {n: tuple(sum(v) / len(v) for v in zip(*runs)) for n, runs in results.items()}
    print(f"\n{args.conns} connections, {args.rounds} rounds of {args.seconds} s; "
          f"ratios to {base_name}")
    for name, (rps, cpu_us) in mean.items():
        print(f"{name:>12}: {rps:,.0f} req/s ({rps / mean[base_name][0]:.3f}x), "
              f"{cpu_us:.1f} us CPU per request ({cpu_us / mean[base_name][1]:.3f}x)")


if __name__ == "__main__":
    main()

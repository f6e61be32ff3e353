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
import shutil
import sys
import tempfile

import bench


def side(text):
    name, _, rest = text.partition("=")
    parts = rest.split(",")
    if not name or not parts[0]:
        raise argparse.ArgumentTypeError("expected NAME=DIR[,VAR=VALUE...]")
    return name, os.path.abspath(parts[0]), dict(p.split("=", 1) for p in parts[1:])


def run_side(upstream_url, name, folder, env, args):
    """One run of one side: requests per second and the gateway's CPU seconds per request."""
    kvdb = tempfile.mkdtemp(dir=bench.WORK)
    gateway = bench.Proc([os.path.join(folder, "bench_gateway"), "--upstream", upstream_url,
                          "--dir", kvdb], name, env=env)
    try:
        url = gateway.url + "/v1/chat/completions"
        bench.wrk(url, args.conns, 1, 1024)
        before = bench.cpu_seconds(gateway.pid)
        summary = bench.wrk(url, args.conns, args.seconds, 1024)
        cpu = bench.cpu_seconds(gateway.pid) - before
    finally:
        gateway.stop()
    if summary["errors"] or summary["status_errors"] or not summary["requests"]:
        sys.exit(f"{name}: the gateway answered with errors: {summary}; logs in {bench.WORK}")
    return summary["requests"] * 1e6 / summary["duration_us"], cpu / summary["requests"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--side", type=side, action="append", required=True)
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    args = ap.parse_args()
    if len(args.side) < 2:
        sys.exit("give at least two sides")

    bench.WORK = tempfile.mkdtemp(prefix="movra-ab-")
    upstream = bench.Proc([os.path.join(args.side[0][1], "bench_upstream"), "--threads", "2"],
                          "upstream")
    results = {name: [] for name, _, _ in args.side}
    try:
        for round_no in range(args.rounds):
            for name, folder, env in args.side:
                rps, cpu = run_side(upstream.url, name, folder, env, args)
                results[name].append((rps, cpu))
                print(f"round {round_no} {name}: {rps:,.0f} req/s, {cpu * 1e6:.1f} us CPU per "
                      "request", flush=True)
    finally:
        upstream.stop()

    base_name = args.side[0][0]
    mean = {n: tuple(sum(v) / len(v) for v in zip(*runs)) for n, runs in results.items()}
    print(f"\n{args.conns} connections, {args.rounds} rounds of {args.seconds} s; "
          f"ratios to {base_name}")
    for name, (rps, cpu) in mean.items():
        print(f"{name:>12}: {rps:,.0f} req/s ({rps / mean[base_name][0]:.3f}x), "
              f"{cpu * 1e6:.1f} us CPU per request ({cpu / mean[base_name][1]:.3f}x)")
    shutil.rmtree(bench.WORK, ignore_errors=True)


if __name__ == "__main__":
    main()

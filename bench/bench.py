#!/usr/bin/env python3
"""The gateway benchmark, its soak and its fault run (bench/run starts this after the build).

  bench.py --bin DIR [--smoke]         the table: direct, nginx proxy_pass and the gateway
  bench.py --bin DIR --soak [--minutes M]
  bench.py --bin DIR --fault

DIR holds bench_gateway, bench_upstream and bench_streams. Every figure of the table comes from
the same run on loopback. Server-side figures (CPU, peak RSS) are those of the process that
answers the client: the mock upstream for "direct", the proxy nginx (master and workers, not the
mock behind it) for "nginx", the gateway process for "gateway".
"""
import argparse
import decimal
import http.client
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from decimal import Decimal

KEY_SELF = "sk-real-eleven"      # model m-a, charged by the base fee script
KEY_PARTNER = "sk-real-fourteen"  # model u-chat, a partner provider billed by tasks
COMPLETION = ('{"id":"chatcmpl-bench","object":"chat.completion","created":1,"model":"m-a",'
              '"choices":[{"index":0,"message":{"role":"assistant","content":"Hello world"},'
              '"finish_reason":"stop"}],"usage":{"prompt_tokens":19,"completion_tokens":10,'
              '"total_tokens":29}}')
# The base fee script's charge of model m-a: 0.000002 per prompt token, 0.000008 per completion.
INPUT_PRICE, OUTPUT_PRICE = Decimal("0.000002"), Decimal("0.000008")
PLAIN_FEE = 19 * INPUT_PRICE + 10 * OUTPUT_PRICE


def stream_fee(events):
    return 10 * INPUT_PRICE + events * OUTPUT_PRICE


START = time.time()


def log(*parts):
    print(f"[{time.time() - START:6.1f}s]", *parts, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- processes and /proc ----

def tree(pid):
    """pid and its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def cpu_seconds(pid):
    """CPU time of pid's processes and their live threads, in nanosecond steps (schedstat)."""
    total = 0
    for p in tree(pid):
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def status_kb(pid, key):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def reset_peak(pid):
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass


class Proc:
    """A child whose first stdout line is its URL; closing its stdin stops it."""

    def __init__(self, argv, name, first_line=True, timeout=60, env=None):
        self.name = name
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(os.path.join(WORK, name + ".err"), "ab"), text=True,
                                  env=None if env is None else {**os.environ, **env})
        self.url = None
        if first_line:
            line = read_line(self.p.stdout, timeout)
            if not line:
                raise RuntimeError(f"{name} did not start: {tail(name)}")
            self.url = line.strip()

    @property
    def pid(self):
        return self.p.pid

    def command(self, line, timeout=30):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return read_line(self.p.stdout, timeout)

    def stop(self, sig=None, timeout=120):
        """Ends the child (stdin closed, or `sig`); returns what it printed after."""
        if self.p.poll() is None:
            if sig:
                self.p.send_signal(sig)
            else:
                try:
                    self.p.stdin.close()
                except OSError:
                    pass
        try:
            out, _ = self.p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            out, _ = self.p.communicate()
        except ValueError:  # stdin already closed
            self.p.wait(timeout)
            out = self.p.stdout.read()
        return out


def read_line(stream, timeout):
    box = []
    t = threading.Thread(target=lambda: box.append(stream.readline()), daemon=True)
    t.start()
    t.join(timeout)
    return box[0] if box else None


def tail(name):
    try:
        with open(os.path.join(WORK, name + ".err")) as f:
            return f.read()[-2000:]
    except OSError:
        return ""


def wait_port(port, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


# ---- nginx ----

def nginx_temp_paths(work):
    built = subprocess.run(["nginx", "-V"], capture_output=True, text=True).stderr
    lines = [f"client_body_temp_path {work}/body;", f"proxy_temp_path {work}/proxy;"]
    for m in ("fastcgi", "scgi", "uwsgi"):
        if f"--without-http_{m}_module" not in built:
            lines.append(f"{m}_temp_path {work}/{m};")
    return "\n  ".join(lines)


def start_nginx(name, workers, server_blocks):
    conf = os.path.join(WORK, name + ".conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes {workers};
worker_rlimit_nofile 16384;
pid {WORK}/{name}.pid;
error_log {WORK}/{name}.error.log warn;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  {nginx_temp_paths(WORK)}
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_max_body_size 4m;
  client_body_buffer_size 256k;
  {server_blocks}
}}
""")
    p = subprocess.Popen(["nginx", "-e", f"{WORK}/{name}.error.log", "-p", WORK, "-c", conf,
                          "-g", "daemon off;"], stdout=subprocess.DEVNULL,
                         stderr=open(os.path.join(WORK, name + ".err"), "ab"))
    return p


def stop_nginx(p):
    if p and p.poll() is None:
        p.send_signal(signal.SIGQUIT)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def make_tls_files():
    """A CA and a certificate for 127.0.0.1 it signs (made with the openssl command)."""
    f = {n: os.path.join(WORK, n) for n in ("ca.key", "ca.pem", "server.key", "server.csr",
                                              "server.pem", "server.ext")}
    with open(f["server.ext"], "w") as out:
        out.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for argv in (["openssl", "req", "-x509", *ec, "-keyout", f["ca.key"], "-out", f["ca.pem"],
                  "-days", "2", "-subj", "/CN=bench-ca"],
                 ["openssl", "req", *ec, "-keyout", f["server.key"], "-out", f["server.csr"],
                  "-subj", "/CN=127.0.0.1"],
                 ["openssl", "x509", "-req", "-in", f["server.csr"], "-CA", f["ca.pem"], "-CAkey",
                  f["ca.key"], "-CAcreateserial", "-out", f["server.pem"], "-days", "2",
                  "-extfile", f["server.ext"]]):
        subprocess.run(argv, check=True, capture_output=True)
    return f


# ---- load ----

def body_of(size, model="m-a", extra=""):
    head = '{"model":"%s"%s,"messages":[{"role":"user","content":"' % (model, extra)
    tail_ = '"}]}'
    return head + "x" * max(0, size - len(head) - len(tail_)) + tail_


def wrk_script(size, key):
    path = os.path.join(WORK, f"wrk-{size}.lua")
    with open(path, "w") as f:
        f.write(f"""wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer {key}"
wrk.body = '{body_of(size)}'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format('{{"requests":%d,"duration_us":%d,"p50_us":%d,"p99_us":%d,' ..
    '"errors":%d,"status_errors":%d}}\\n', summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
""")
    return path


def wrk(url, conns, seconds, size, key=KEY_SELF):
    threads = min(conns, 4)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s",
                          "--timeout", "10s", "-s", wrk_script(size, key), url],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    line = [l for l in out.splitlines() if l.startswith("{")]
    if not line:
        raise RuntimeError("wrk printed no summary: " + out)
    return json.loads(line[-1])


def streams(url, n, events, gap_us, key=None, rounds=1):
    argv = [os.path.join(BIN, "bench_streams"), "--url", url, "--streams", str(n), "--events",
            str(events), "--gap-us", str(gap_us), "--threads", "2", "--rounds", str(rounds)]
    if key:
        argv += ["--key", key]
    out = subprocess.run(argv, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def measured(server_pid, run):
    """Runs `run`, returning its result with the server's CPU seconds and peak RSS (MB)."""
    reset_peak(server_pid)
    c0 = cpu_seconds(server_pid)
    result = run()
    result["cpu_s"] = cpu_seconds(server_pid) - c0
    result["peak_rss_mb"] = status_kb(server_pid, "VmHWM") / 1024
    return result


# ---- the gateway ----

def start_gateway(upstream, name="gateway", extra=()):
    argv = [os.path.join(BIN, "bench_gateway"), "--upstream", upstream, *extra]
    if "--dir" not in extra:
        argv += ["--dir", os.path.join(WORK, name + "-kvdb")]
    g = Proc(argv, name)
    m = re.search(r"(\d+) worker threads", tail(name))
    g.threads = int(m.group(1)) if m else os.cpu_count()
    return g


def stop_gateway(g, sig=signal.SIGTERM):
    out = g.stop(sig)
    lines = [l for l in (out or "").splitlines() if l.startswith("{")]
    return json.loads(lines[-1]) if lines else None


# ---- the table ----

def fmt(v, digits=2):
    if v is None:
        return "-"
    if isinstance(v, str):
        return v
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    return f"{v:.{digits}f}" if abs(v) >= 0.01 or v == 0 else f"{v:.4f}"


def ratio(a, b):
    return a / b if a is not None and b not in (None, 0) else None


# (key, header, width, scale, digits, is a latency: the gateway's added time is shown)
PLAIN_COLUMNS = [("rps", "req/s", 10, 1, 2, False), ("p50_us", "p50 ms", 9, 1e-3, 3, True),
                 ("p99_us", "p99 ms", 9, 1e-3, 3, True), ("cpu_per_10k", "CPU s/10k", 11, 1, 3, False),
                 ("peak_rss_mb", "peak RSS MB", 13, 1, 1, False)]
STREAM_COLUMNS = [("ttfe_p50_ms", "1st ev p50", 12, 1, 3, True), ("ttfe_p99_ms", "p99 ms", 9, 1, 3, True),
                  ("event_p50_ms", "event p50", 11, 1, 3, True), ("event_p99_ms", "p99 ms", 9, 1, 3, True),
                  ("cpu_per_10k", "CPU s/10k ev", 13, 1, 3, False),
                  ("peak_rss_mb", "peak RSS MB", 13, 1, 1, False)]


def section(out, title, title_width, columns, rows):
    """Each row's three paths, the gateway's ratios to direct and to nginx, its added latency."""
    head = f"{title:<{title_width}}{'path':<16}" + "".join(f"{h:>{w}}" for _, h, w, *_ in columns)
    out.append(head)
    out.append("-" * len(head))
    for label, row in rows:
        for name in ("direct", "nginx", "gateway"):
            out.append(f"{label if name == 'direct' else '':<{title_width}}{name:<16}" +
                       "".join(f"{fmt(row[name][k] * scale, d):>{w}}" for k, _, w, scale, d, _ in columns))
        g = row["gateway"]
        for base in ("direct", "nginx"):
            out.append(f"{'':<{title_width}}{'gateway/' + base:<16}" +
                       "".join(f"{fmt(ratio(g[k], row[base][k])) + 'x':>{w}}" for k, _, w, *_ in columns))
        out.append(f"{'':<{title_width}}{'added ms':<16}" +
                   "".join(f"{fmt((g[k] - row['direct'][k]) * scale, d) if latency else '':>{w}}"
                           for k, _, w, scale, d, latency in columns) + "   (gateway - direct)")


def table(args):
    n_threads = None
    rows, stream_rows, notes = [], [], []
    seconds = 1 if args.smoke else args.seconds
    sizes = [1024] if args.smoke else [1024, 100 * 1024]
    conns_list = [1, 16] if args.smoke else [1, 16, 64]

    mock_port, mock_tls_port = free_port(), free_port()
    tls = make_tls_files()
    mock = start_nginx("mock", args.mock_workers, f"""server {{
    listen 127.0.0.1:{mock_port} backlog=4096;
    default_type application/json;
    location / {{ return 200 '{COMPLETION}'; }}
  }}
  server {{
    listen 127.0.0.1:{mock_tls_port} ssl backlog=4096;
    ssl_certificate {tls["server.pem"]};
    ssl_certificate_key {tls["server.key"]};
    ssl_session_cache shared:mock:10m;
    default_type application/json;
    location / {{ return 200 '{COMPLETION}'; }}
  }}""")
    upstream = Proc([os.path.join(BIN, "bench_upstream"), "--threads", str(args.mock_workers)],
                    "stream-mock")
    procs = {"mock": mock}
    try:
        assert wait_port(mock_port), "the nginx mock did not start: " + tail("mock")
        mock_url = f"http://127.0.0.1:{mock_port}"

        # The gateway first, to learn its worker threads (nginx gets as many workers).
        gw = start_gateway(mock_url)
        n_threads = gw.threads
        time.sleep(1)
        idle_rss = status_kb(gw.pid, "VmRSS") / 1024
        proxy_port, proxy_stream_port, proxy_tls_port = free_port(), free_port(), free_port()
        proxy = start_nginx("proxy", n_threads, f"""upstream mock {{ server 127.0.0.1:{mock_port}; keepalive 128; }}
  upstream mock_tls {{ server 127.0.0.1:{mock_tls_port}; keepalive 128; }}
  server {{
    listen 127.0.0.1:{proxy_tls_port} backlog=4096;
    location / {{ proxy_pass https://mock_tls; proxy_http_version 1.1; proxy_set_header Connection "";
                 proxy_ssl_session_reuse on; proxy_ssl_verify on; proxy_ssl_name 127.0.0.1;
                 proxy_ssl_trusted_certificate {tls["ca.pem"]}; proxy_ssl_protocols TLSv1.2 TLSv1.3; }}
  }}
  upstream streams {{ server {upstream.url.split('//')[1]}; keepalive 128; }}
  server {{
    listen 127.0.0.1:{proxy_port} backlog=4096;
    location / {{ proxy_pass http://mock; proxy_http_version 1.1; proxy_set_header Connection ""; }}
  }}
  server {{
    listen 127.0.0.1:{proxy_stream_port} backlog=4096;
    location / {{ proxy_pass http://streams; proxy_http_version 1.1; proxy_set_header Connection "";
                 proxy_buffering off; }}
  }}""")
        procs["proxy"] = proxy
        assert wait_port(proxy_port), "the proxy nginx did not start: " + tail("proxy")

        path = "/v1/chat/completions"
        targets = [("direct", mock.pid, mock_url), ("nginx", proxy.pid, f"http://127.0.0.1:{proxy_port}"),
                   ("gateway", gw.pid, gw.url)]
        for size in sizes:
            for conns in conns_list:
                row = {}
                for name, pid, base in targets:
                    if not args.smoke:
                        wrk(base + path, conns, 1, size)  # warm-up
                    r = measured(pid, lambda: wrk(base + path, conns, seconds, size))
                    r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
                    r["cpu_per_10k"] = r["cpu_s"] / max(r["requests"], 1) * 10000
                    row[name] = r
                    log(f"plain {size // 1024} KB c={conns} {name}: {r}")
                rows.append((f"{size // 1024} KB, {conns} conn", row))
        fees = stop_gateway(gw)
        log("gateway stopped")

        # The same mock behind TLS: wrk straight to it, nginx's https proxy (kept-alive
        # connections, sessions reused) and a gateway whose provider is the https URL.
        os.environ["SSL_CERT_FILE"] = tls["ca.pem"]
        try:
            gw = start_gateway(f"https://127.0.0.1:{mock_tls_port}", "gateway-tls")
        finally:
            del os.environ["SSL_CERT_FILE"]
        tls_targets = [("direct", mock.pid, f"https://127.0.0.1:{mock_tls_port}"),
                       ("nginx", proxy.pid, f"http://127.0.0.1:{proxy_tls_port}"),
                       ("gateway", gw.pid, gw.url)]
        for conns in ([16] if args.smoke else [64]):
            row = {}
            for name, pid, base in tls_targets:
                if not args.smoke:
                    wrk(base + path, conns, 1, 1024)
                r = measured(pid, lambda: wrk(base + path, conns, seconds, 1024))
                r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
                r["cpu_per_10k"] = r["cpu_s"] / max(r["requests"], 1) * 10000
                row[name] = r
                log(f"plain TLS 1 KB c={conns} {name}: {r}")
            rows.append((f"1 KB TLS, {conns} conn", row))
        stop_gateway(gw)

        # Streams: the gateway again, now in front of the stream mock.
        gw = start_gateway(upstream.url, "gateway-streams")
        stream_targets = [("direct", upstream.pid, upstream.url),
                          ("nginx", proxy.pid, f"http://127.0.0.1:{proxy_stream_port}"),
                          ("gateway", gw.pid, gw.url)]
        plans = ([(1, 100, 1000), (20, 100, 10000)] if args.smoke else
                 [(1, 1000, 1000), (args.many_streams, 1000, args.many_gap_us)])
        for n, events, gap in plans:
            row = {}
            for name, pid, base in stream_targets:
                key = KEY_SELF if name == "gateway" else None
                streams(base + path, 1, 10, 1000, key)  # warm-up: the first connection's setup
                r = measured(pid, lambda: streams(base + path, n, events, gap, key))
                r["cpu_per_10k"] = r["cpu_s"] / max(r["events"], 1) * 10000
                row[name] = r
                log(f"streams {n}x{events} {name}: {r}")
            stream_rows.append((f"{n} x {events} events, {gap / 1000:g} ms apart", row))
        stream_fees = stop_gateway(gw)
    finally:
        for p in (procs.get("proxy"), mock):
            stop_nginx(p)
        upstream.stop()
        log("servers stopped")

    # ---- print ----
    out = []
    out.append(f"Gateway benchmark on loopback, {os.cpu_count()} cores; gateway worker threads "
               f"{n_threads}, nginx proxy workers {n_threads}, nginx mock workers {args.mock_workers}; "
               f"wrk {seconds} s per cell{' (smoke)' if args.smoke else ''}.")
    out.append("CPU and peak RSS are the answering server's: direct = the mock, nginx = the proxy "
               "nginx (master + workers), gateway = the gateway process.")
    out.append("")
    failures = []
    for label, row in rows:
        for name, r in row.items():
            if r["errors"] or r["status_errors"]:
                failures.append(f"{label} {name}: {r['errors']} errors, {r['status_errors']} non-2xx")
    for label, row in stream_rows:
        for name, r in row.items():
            if r["failed"] or r["ok"] != r["streams"]:
                failures.append(f"{label} {name}: {r['failed']} failed streams ({r.get('first_failure')})")
    section(out, "plain JSON", 18, PLAIN_COLUMNS, rows)
    out.append("")
    section(out, "streams", 34, STREAM_COLUMNS, stream_rows)
    out.append("")
    out.append(f"Idle RSS of the gateway after the first catalog fetch: {idle_rss:.1f} MB")
    fee_line = fee_ratio(args)
    if fee_line:
        out.append(fee_line)
    out.append(f"Usage reported at the gateways' stops: plain {fees}, streams {stream_fees}")
    print("\n".join(out), flush=True)

    missing = check_measured(rows, stream_rows, idle_rss, fees, stream_fees)
    for f in failures + missing:
        print("FAILED: " + f, flush=True)
    return 1 if failures or missing else 0


def check_measured(rows, stream_rows, idle_rss, fees, stream_fees):
    """What was not measured: every figure must be a positive number."""
    missing = []
    for columns, table_rows in ((PLAIN_COLUMNS, rows), (STREAM_COLUMNS, stream_rows)):
        for label, row in table_rows:
            for name, r in row.items():
                for key, *_ in columns:
                    if not isinstance(r.get(key), (int, float)) or r[key] <= 0:
                        missing.append(f"{label} {name} {key} = {r.get(key)}")
    if not idle_rss > 0:
        missing.append("idle RSS")
    for what, f in (("plain", fees), ("streams", stream_fees)):
        if not f or f.get("reports", 0) < 1 or Decimal(f["self_token"]) <= 0:
            missing.append(f"no usage reported by the {what} gateway: {f}")
    return missing


def fee_ratio(args):
    """The base fee script's charge of a 1 KB completion against a JSON parse of it (fee_bench)."""
    fee_bench = os.path.join(os.path.dirname(BIN.rstrip("/")), "fee_bench")
    if args.smoke or not os.path.exists(fee_bench):
        return None
    out = subprocess.run([fee_bench, "--benchmark_format=json",
                          "--benchmark_filter=ChatCompletion"], capture_output=True, text=True)
    try:
        times = {b["name"]: b["cpu_time"] for b in json.loads(out.stdout)["benchmarks"]}
        script, parse = times["BM_BaseScriptChatCompletion"], times["BM_JsonParseChatCompletion"]
    except (ValueError, KeyError):
        return None
    return (f"Base fee script charge of a 1 KB chat completion: {script:.0f} ns, JSON parse of it "
            f"{parse:.0f} ns: {script / parse:.2f}x")


# ---- soak ----

def soak(args):
    minutes = args.minutes
    upstream = Proc([os.path.join(BIN, "bench_upstream"), "--threads", "4"], "stream-mock")
    gw = start_gateway(upstream.url, extra=("--refresh-secs", "20", "--report-secs", "5"))
    path = "/v1/chat/completions"
    end = time.time() + minutes * 60
    samples, stream_results, wrk_results = [], [], []

    def plain_load():
        while time.time() < end - 1:
            wrk_results.append(wrk(gw.url + path, 16, max(1, min(60, int(end - time.time()))), 1024))

    def stream_load():
        while time.time() < end - 3:
            stream_results.append(streams(gw.url + path, 50, 200, 5000, KEY_SELF))

    threads = [threading.Thread(target=plain_load), threading.Thread(target=stream_load)]
    for t in threads:
        t.start()
    start = time.time()
    while time.time() < end:
        samples.append((time.time() - start, status_kb(gw.pid, "VmRSS") / 1024))
        time.sleep(5)
    for t in threads:
        t.join()
    time.sleep(2)
    stats = http_get(upstream.url + "/stats")
    fees = stop_gateway(gw)
    upstream.stop()

    requests = sum(r["requests"] for r in wrk_results)
    failed_plain = sum(r["errors"] + r["status_errors"] for r in wrk_results)
    failed_streams = sum(r["failed"] for r in stream_results)
    ok_streams = sum(r["ok"] for r in stream_results)
    half = [rss for t, rss in samples if t >= minutes * 30]
    growth = (half[-1] / half[0] - 1) if len(half) >= 2 else None
    expected = stats["plain"] * PLAIN_FEE + stats["streams"] * 10 * INPUT_PRICE + stats["events"] * OUTPUT_PRICE
    reported = Decimal(fees["self_token"]) if fees else None
    print(f"Soak {minutes} min: plain (wrk, 16 conn) {requests} answered, {failed_plain} failed; "
          f"streams (50 at a time x 200 events) {ok_streams} completed, {failed_streams} failed")
    print(f"Catalog refresh every 20 s, usage check every 5 s; usage reports received: "
          f"{fees and fees['reports']}")
    print("RSS MB over time: " + ", ".join(f"{t:.0f}s {r:.1f}" for t, r in samples))
    print(f"RSS growth over the second half: {growth * 100:.2f}%" if growth is not None else "RSS growth: -")
    print(f"Upstream answered {stats['plain']} plain and {stats['streams']} streams ({stats['events']} events); "
          f"known fees {expected.normalize()}, reported {reported and reported.normalize()}")
    ok = (failed_plain == 0 and failed_streams == 0 and growth is not None and growth < 0.05
          and reported == expected)
    print("SOAK " + ("PASSED" if ok else "FAILED"))
    return 0 if ok else 1


def http_get(url):
    host, port = url.split("//")[1].split("/")[0].split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=10)
    c.request("GET", "/" + url.split("//")[1].split("/", 1)[1])
    return json.loads(c.getresponse().read())


def post(base, body, key, timeout=30):
    host, port = base.split("//")[1].split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=timeout)
    c.request("POST", "/v1/chat/completions", body=body,
              headers={"Content-Type": "application/json", "Authorization": "Bearer " + key})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


# ---- fault ----

def fault(args):
    jobs, interval, job_fee = 20, 5, Decimal("0.25")
    checks = []

    def check(ok, what):
        checks.append(ok)
        print(("ok    " if ok else "FAIL  ") + what, flush=True)

    upstream = Proc([os.path.join(BIN, "bench_upstream"), "--task-interval", str(interval),
                     "--job-fee", str(job_fee)], "stream-mock")
    platform = Proc([os.path.join(BIN, "bench_gateway"), "--platform-only", "--upstream", upstream.url],
                    "platform")
    store = os.path.join(WORK, "kvdb")
    extra = ("--platform", platform.url, "--dir", store, "--task-scan-ms", "200", "--refresh-secs", "1",
             "--log-level", "info")
    try:
        gw = start_gateway(upstream.url, "gateway-1", extra)
        statuses = [post(gw.url, body_of(200, "u-chat"), KEY_PARTNER)[0] for _ in range(jobs)]
        check(statuses == [200] * jobs, f"{jobs} partner answers, each with a billing task: {set(statuses)}")
        time.sleep(1)
        stats = http_get(upstream.url + "/stats")
        check(stats["tasks"] == jobs and not stats["polls"],
              f"{stats['tasks']} tasks handed out, none polled before the kill ({len(stats['polls'])})")
        gw.stop(signal.SIGKILL)
        check(gw.p.returncode == -signal.SIGKILL, "gateway killed with SIGKILL")

        gw = start_gateway(upstream.url, "gateway-2", extra)
        recovered = re.search(r"Recovery completed: (\d+) active tasks", tail("gateway-2"))
        check(recovered is not None and int(recovered.group(1)) == jobs,
              f"restart recovered the stored tasks: {recovered and recovered.group(0)}")
        deadline = time.time() + interval + 20
        while time.time() < deadline and len(http_get(upstream.url + "/stats")["polls"]) < jobs:
            time.sleep(0.2)
        time.sleep(1.5)
        polls = http_get(upstream.url + "/stats")["polls"]
        check(len(polls) == jobs and all(n == 1 for n in polls.values()),
              f"every stored task polled to completion, once: {len(polls)} jobs, polls per job {set(polls.values())}")

        # One upstream request hangs; others and a catalog refresh go on meanwhile.
        hung = {}
        t = threading.Thread(target=lambda: hung.update(
            result=safe_post(gw.url, body_of(200, extra=',"note":"bench-hang"'), KEY_SELF, 60)))
        t.start()
        deadline = time.time() + 10
        while time.time() < deadline and http_get(upstream.url + "/stats")["hangs"] < 1:
            time.sleep(0.05)
        before = json.loads(platform.command("usage"))["catalog_fetches"]
        began = time.time()
        others = [post(gw.url, body_of(1024), KEY_SELF, 10)[0] for _ in range(20)]
        took = time.time() - began
        time.sleep(2.5)
        after = json.loads(platform.command("usage"))["catalog_fetches"]
        check(t.is_alive(), "the hung request is still pending")
        check(others == [200] * 20, f"20 other requests answered while it hangs, in {took:.2f} s")
        check(after > before, f"catalog refreshed while it hangs ({after - before} fetches in 2.5 s)")

        # Huge answers: one endless 1 GiB event, and a 512 MiB plain answer of unknown length.
        base_kb = status_kb(gw.pid, "VmRSS")
        reset_peak(gw.pid)
        status, data = post(gw.url, body_of(200, extra=',"stream":true,"note":"bench-huge","bench_mb":1024'),
                            KEY_SELF, 120)
        peak_kb = status_kb(gw.pid, "VmHWM")
        check(status == 200 and data.count(b"data: ") == 1,
              f"a 1 GiB event ends its stream after the event before it ({len(data)} bytes relayed)")
        check(peak_kb < 200 * 1024, f"RSS stays under 200 MB: {base_kb / 1024:.0f} MB before, "
              f"{peak_kb / 1024:.0f} MB at the peak")
        check(post(gw.url, body_of(1024), KEY_SELF, 10)[0] == 200, "the gateway serves on")
        plain_mb = 512
        base_kb = status_kb(gw.pid, "VmRSS")
        reset_peak(gw.pid)
        status, data = post(gw.url, body_of(200, extra=f',"note":"bench-huge","bench_mb":{plain_mb}'), KEY_SELF, 120)
        peak_kb = status_kb(gw.pid, "VmHWM")
        grown = (peak_kb - base_kb) / 1024
        # A plain answer is read whole before it is charged, up to 256 MiB; past that, a 502.
        check(status == 502 and b"larger than 256 MiB" in data,
              f"a {plain_mb} MiB plain answer is refused past 256 MiB: {status} {data[:80]!r}")
        check(grown < 256 * 1.25, f"the gateway held at most one bound's worth of it: peak {grown:.0f} MB "
              f"over {base_kb / 1024:.0f} MB for {plain_mb} MiB")

        fees = stop_gateway(gw)
        t.join(70)
        usage = json.loads(platform.command("usage"))
        check(Decimal(usage["unify_token"]) == jobs * job_fee,
              f"partner fees reported once: {usage['unify_token']} for {jobs} tasks of {job_fee}")
        # The usage event before the endless one, and the request after it. The 512 MiB answer is
        # not charged: its text is over what a fee script may hold, so the script fails.
        huge_fees = stream_fee(1) + PLAIN_FEE
        check(Decimal(usage["self_token"]) == 20 * PLAIN_FEE + huge_fees,
              f"the 20 plain answers and the huge ones charged: {usage['self_token']} "
              f"(expected {20 * PLAIN_FEE + huge_fees})")
        print(f"the hung request ended: {hung.get('result')}")
    finally:
        platform.stop()
        upstream.stop()
    if args.kills:
        kill_loop(args.kills, check)
    print("FAULT RUN " + ("PASSED" if all(checks) else "FAILED"))
    return 0 if all(checks) else 1


def kill_loop(kills, check):
    """SIGKILLs at random moments while partner jobs are stored and polled, each followed by a
    start on the same store; then one start that runs to the end and stops gracefully. In some
    rounds the catalog hangs or comes back malformed after the start, and in some the kill follows
    a SIGTERM by a second, in the middle of the stop."""
    fee = Decimal("0.25")
    upstream = Proc([os.path.join(BIN, "bench_upstream"), "--task-interval", "2", "--job-fee", str(fee)],
                    "kill-upstream")
    platform = Proc([os.path.join(BIN, "bench_gateway"), "--platform-only", "--upstream", upstream.url],
                    "kill-platform")
    extra = ("--platform", platform.url, "--dir", os.path.join(WORK, "kill-kvdb"), "--task-scan-ms", "100",
             "--refresh-secs", "1", "--log-level", "info")
    rng = random.Random(28)
    recovered = []
    rounds = {"catalog hang": 0, "catalog bad": 0, "sigterm first": 0}
    try:
        for i in range(kills):
            gw = start_gateway(upstream.url, f"kill-{i}", extra)
            m = re.search(r"Recovery completed: (\d+) active tasks", tail(f"kill-{i}"))
            recovered.append(int(m.group(1)) if m else -1)
            catalog = rng.choice(["catalog ok", "catalog ok", "catalog hang", "catalog bad"])
            if catalog != "catalog ok":
                platform.command(catalog)
                rounds[catalog] += 1
            for _ in range(3):
                post(gw.url, body_of(200, "u-chat"), KEY_PARTNER)
            time.sleep(rng.uniform(0.0, 2.5))  # before, during or after the jobs' first polls
            if rng.random() < 0.3:
                rounds["sigterm first"] += 1
                gw.p.send_signal(signal.SIGTERM)
                time.sleep(1)
            gw.stop(signal.SIGKILL)
            if catalog != "catalog ok":
                platform.command("catalog ok")
        gw = start_gateway(upstream.url, "kill-final", extra)
        tasks = http_get(upstream.url + "/stats")["tasks"]
        deadline = time.time() + 30
        while time.time() < deadline and len(http_get(upstream.url + "/stats")["polls"]) < tasks:
            time.sleep(0.2)
        time.sleep(1.5)
        stop_gateway(gw)
        polls = http_get(upstream.url + "/stats")["polls"]
        usage = json.loads(platform.command("usage"))
        logs = "".join(tail(f"kill-{i}") for i in range(kills)) + tail("kill-final")
    finally:
        platform.stop()
        upstream.stop()
    never = tasks - len(polls)
    again = sum(1 for n in polls.values() if n > 1)
    reported = Decimal(usage["unify_token"])
    print(f"kill loop: tasks recovered at each start {recovered}; rounds {rounds}")
    check(never == 0, f"{kills} SIGKILLs with jobs in flight: {tasks - never} of {tasks} stored jobs polled "
          f"to completion")
    # A job polled again after a kill that came between its charge and its removal is charged
    # again; the first charge died unreported with the killed process, so only one is reported.
    check(reported <= tasks * fee,
          f"no fee reported twice: {reported} reported for {tasks} jobs of {fee}; {again} jobs polled again "
          f"after a kill between their charge and their removal")
    damaged = logs.count("write-ahead log was damaged")
    check(damaged == 0, f"no damaged write-ahead log reported after a kill ({damaged})")
    lost = logs.count("have no record")
    check(lost == 0, f"no start found fewer tasks than the store last recorded ({lost})")


def safe_post(base, body, key, timeout):
    try:
        return post(base, body, key, timeout)[0]
    except Exception as e:  # the point is that it never answers
        return repr(e)


def main():
    global WORK, BIN
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--soak", action="store_true")
    ap.add_argument("--fault", action="store_true")
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--kills", type=int, default=30, help="SIGKILLs of the fault run's kill loop")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--mock-workers", type=int, default=4)
    ap.add_argument("--many-streams", type=int, default=1000)
    ap.add_argument("--many-gap-us", type=int, default=20000)
    args = ap.parse_args()
    BIN = os.path.abspath(args.bin)
    for tool in ("nginx", "wrk"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/setup installs it)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # many-stream runs, for the children
    decimal.getcontext().prec = 50
    WORK = tempfile.mkdtemp(prefix="movra-bench-")
    try:
        code = fault(args) if args.fault else soak(args) if args.soak else table(args)
    except Exception:
        log(f"the run failed; logs kept in {WORK}")
        raise
    if code == 0:
        shutil.rmtree(WORK, ignore_errors=True)
    else:
        log(f"logs kept in {WORK}")
    return code


WORK = BIN = ""
if __name__ == "__main__":
    sys.exit(main())

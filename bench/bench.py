#!/usr/bin/python3
"""Benchmarks of the real client against a bare Qt Quick Controls Material window, side by side
in one run, in the same throwaway session as the end-to-end tests (private namespaces, Xvfb,
D-Bus, keyring, development server, host stand-ins).

  bench/bench.py startup     start to a mapped window, alternating runs, medians
  bench/bench.py memory      resident set on the dashboard with 200 nodes
  bench/bench.py idle        CPU time over 60 s on the dashboard, client and its children
  bench/bench.py connect     button to "Connected" minus the install task's own run time
  bench/bench.py list        5,000 nodes: answer to drawn list, frame times while scrolling
  bench/bench.py all         all of them

Options: --build DIR (default build), --runs N (startup, default 10).
"""

import argparse
import http.client
import http.server
import json
import os
import platform
import re
import shlex
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import session as s  # noqa: E402

DEMO = ("demo@vexo.test", "vexo-demo-2024")
UPSTREAM_PORT = 8788  # the real server sits behind the measuring proxy on the client's port
FRAME_LOG = "qt.scenegraph.time.renderloop.debug=true"
# Qt's threaded and basic render loops word it differently.
FRAME_LINE = re.compile(r"^\s*(\d+\.\d+) .*[Ff]rame rendered (?:with '\w+' renderloop )?in ([\d.]+)\s*ms")


def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def machine():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    qt = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libqt6core6"], capture_output=True, text=True).stdout
    return f"{cpu}, {os.cpu_count()} cores, {platform.platform()}, Qt {qt}, Xvfb"


def build_type(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_BUILD_TYPE:"):
                return line.split("=", 1)[1].strip() or "none"
    return "none"


def build_bare_window(build, out):
    """The yardstick, built the same way as the client it is compared with."""
    out = os.path.join(out, "bench")
    kind = build_type(build)
    subprocess.run(["cmake", "-S", HERE, "-B", out, "-G", "Ninja", f"-DCMAKE_BUILD_TYPE={kind}"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out, "bare_window"), kind


def write_seed(path, count):
    with open(os.path.join(SOURCE, "server", "seed.json")) as f:
        seed = json.load(f)
    template = seed["nodes"][0]
    countries = ["JP", "SG", "US", "DE", "GB", "FR", "NL", "CA", "AU", "KR"]
    nodes = []
    for i in range(count):
        node = json.loads(json.dumps(template))
        node.update(id=f"node-{i:04d}", nameEn=f"Node {i:04d}", nameZh=f"节点 {i:04d}", countryCode=countries[i % 10],
                    sortOrder=i, isPremium=False, status="online")
        node.pop("flagEmoji", None)
        node["wireguard"]["addressPool"] = f"10.{100 + i // 256}.{i % 256}.0/24"
        nodes.append(node)
    seed["nodes"] = nodes
    with open(path, "w") as f:
        json.dump(seed, f)


class MeasuringProxy:
    """Sits on the client's address and notes when each answer has been handed over."""

    def __init__(self):
        self.answers = []  # (monotonic time the answer was sent, method, path, bytes)
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _relay(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                upstream = http.client.HTTPConnection("127.0.0.1", UPSTREAM_PORT, timeout=30)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                upstream.request(self.command, self.path, body=body, headers=headers)
                answer = upstream.getresponse()
                data = answer.read()
                self.send_response(answer.status)
                for key, value in answer.getheaders():
                    if key.lower() not in ("content-length", "connection", "transfer-encoding"):
                        self.send_header(key, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                self.wfile.flush()
                proxy.answers.append((time.monotonic(), self.command, self.path, len(data)))
                upstream.close()

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _relay

        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                pass  # a client that ends while a request is open

        self.server = Server(("127.0.0.1", s.API_PORT), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer_time(self, path_start):
        for when, _method, path, _size in self.answers:
            if path.startswith(path_start):
                return when
        return None


class Bench:
    def __init__(self, args, nodes):
        self.build = os.path.abspath(args.build)
        out = os.path.abspath(args.out or args.build)
        self.logs = os.path.join(out, "bench-logs")
        os.makedirs(self.logs, exist_ok=True)
        self.bare, self.kind = build_bare_window(self.build, out)
        seed = os.path.join(self.logs, f"seed-{nodes}.json")
        write_seed(seed, nodes)
        self.nodes = nodes
        self.session = BenchSession(self.build, SOURCE, self.logs, seed=seed)

    def __enter__(self):
        self.session.__enter__()
        import tray
        import xscreen
        self.screen = xscreen.Screen(self.session.env["DISPLAY"])
        self.tray = tray.TrayHost().__enter__()
        self.proxy = MeasuringProxy()
        return self

    def __exit__(self, *exc):
        self.proxy.server.shutdown()
        self.proxy.server.server_close()
        self.tray.__exit__()
        self.session.__exit__(*exc)

    def env(self, accessible=False, frames=False):
        env = self.session.client_env(accessible)
        if frames:
            env["QT_LOGGING_RULES"] = FRAME_LOG
            env["QT_MESSAGE_PATTERN"] = "%{time boot} %{message}"
        return env

    def sign_in_once(self):
        """Stores a session in the keyring, so that later starts go straight to the dashboard."""
        from client import Client, DASHBOARD_TITLE
        c = Client(self.session, self.screen, self.tray, self.logs)
        c.sign_in("zh", *DEMO)
        c.wait_label(DASHBOARD_TITLE["zh"], timeout=60)
        c.tray.click("Exit")
        c.ended(15)

    def start_mapped(self, argv, env, log_name):
        """Starts a program and returns (process, seconds until its first top-level window is mapped)."""
        from Xlib import X
        d = self.screen.d
        self.screen.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        d.sync()
        while d.pending_events():
            d.next_event()
        started = time.monotonic()
        proc = self.session.spawn(argv, env=env, log_name=log_name)
        deadline = started + 60
        while time.monotonic() < deadline:
            while d.pending_events():
                event = d.next_event()
                if event.type == X.MapNotify and self.screen._pid_of(event.window) == proc.pid:
                    mapped = time.monotonic() - started
                    self.screen.root.change_attributes(event_mask=0)
                    return proc, mapped
            if proc.poll() is not None:
                raise s.Failure(f"{argv[0]} exited with {proc.returncode} before it showed a window")
            time.sleep(0.001)
        raise s.Failure(f"{argv[0]} showed no window within 60 s")

    def stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            proc.wait(15)


class BenchSession(s.Session):
    """The test session, with the development server moved behind the measuring proxy."""

    def _start_server(self):
        self.server = self.spawn([self.dev_server, "--port", str(UPSTREAM_PORT), "--db", self.database, "--seed",
                                  self.seed], log_name="dev-server.log")
        s.wait_for(lambda: s.port_open(UPSTREAM_PORT) or self.server.poll() is not None, 30, "the development server")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settle_rss(pid, least=4.0, most=30.0):
    """The resident set once it stops growing."""
    start = time.monotonic()
    last = rss_kib(pid)
    while True:
        time.sleep(1.0)
        now = rss_kib(pid)
        if time.monotonic() - start >= least and abs(now - last) <= last * 0.005:
            return now
        if time.monotonic() - start > most:
            return now
        last = now


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime, stime, cutime, cstime are fields 14 to 17 of the line, 12 to 15 after the name.
    own = int(fields[11]) + int(fields[12])
    children = int(fields[13]) + int(fields[14])
    return own, children


def frames_from(path, since=0.0):
    """(time, render ms) of every frame the client logged after `since`."""
    frames = []
    try:
        with open(path, errors="replace") as f:
            for line in f:
                m = FRAME_LINE.match(line)
                if m and float(m.group(1)) >= since:
                    frames.append((float(m.group(1)), float(m.group(2))))
    except FileNotFoundError:
        pass
    return frames


# -- the benchmarks ------------------------------------------------------------------------------

def bench_startup(args):
    with Bench(args, 8) as b:
        b.sign_in_once()
        client, bare = [], []
        for i in range(args.runs):
            for argv, into in (([b.session.client], client), ([b.bare], bare)):
                proc, seconds = b.start_mapped(argv, b.env(), "startup.log")
                into.append(seconds)
                time.sleep(1.0)
                b.stop(proc)
        c, w = median(client), median(bare)
        print(f"start to mapped window, {args.runs} alternating runs each ({b.kind} build):")
        print(f"  client  median {c * 1000:.0f} ms  (runs: {', '.join(f'{x * 1000:.0f}' for x in client)})")
        print(f"  bare    median {w * 1000:.0f} ms  (runs: {', '.join(f'{x * 1000:.0f}' for x in bare)})")
        print(f"  ratio {c / w:.2f}  (goal at most 1.3)")


def bench_memory(args):
    with Bench(args, 200) as b:
        b.sign_in_once()
        results = {}
        for label, argv in (("client", [b.session.client]), ("bare", [b.bare])):
            b.proxy.answers.clear()
            proc, _ = b.start_mapped(argv, b.env(), f"memory-{label}.log")
            if label == "client":
                s.wait_for(lambda: b.proxy.answer_time("/v1/nodes"), 30, "the node list answer")
            results[label] = settle_rss(proc.pid)
            b.stop(proc)
        ratio = results["client"] / results["bare"]
        print(f"resident set, dashboard with {b.nodes} nodes, signed in ({b.kind} build):")
        print(f"  client {results['client'] / 1024:.1f} MiB, bare {results['bare'] / 1024:.1f} MiB")
        print(f"  ratio {ratio:.2f}  (goal at most 1.4)")


def bench_idle(args):
    with Bench(args, 8) as b:
        b.sign_in_once()
        frame_log = os.path.join(b.logs, "idle-client.log")
        if os.path.exists(frame_log):
            os.remove(frame_log)
        proc, _ = b.start_mapped([b.session.client], b.env(frames=True), "idle-client.log")
        s.wait_for(lambda: b.proxy.answer_time("/v1/nodes") and b.proxy.answer_time("/v1/user/subscription"), 30,
                   "the dashboard's answers")
        time.sleep(5)  # let the first drawing and the first polls pass
        hz = os.sysconf("SC_CLK_TCK")
        start = time.monotonic()
        own0, children0 = cpu_ticks(proc.pid)
        time.sleep(args.seconds)
        own1, children1 = cpu_ticks(proc.pid)
        elapsed = time.monotonic() - start
        frames = frames_from(frame_log, start)
        b.stop(proc)
        own = (own1 - own0) / hz
        children = (children1 - children0) / hz
        print(f"idle on the dashboard for {elapsed:.0f} s, status polled every 2 s ({b.kind} build):")
        print(f"  client itself {own * 1000:.0f} ms CPU = {own / elapsed * 100:.3f} % of one core  (goal at most 0.3 %)")
        print(f"  its children (status queries) {children * 1000:.0f} ms CPU = {children / elapsed * 100:.3f} % of one core")
        print(f"  frames drawn meanwhile: {len(frames)}  (goal 0: nothing animates)")


def bench_connect(args):
    with Bench(args, 8) as b:
        b.sign_in_once()
        from client import Client, INSTALL_TASK
        import ui
        sess = b.session
        marks = os.path.join(sess.tmp, "task-marks")
        helper = os.path.join(sess.host_bin, "vexo-windows-helper.exe")
        # The install task takes a fixed time of its own and notes when it ran.
        script = (f"date +%s.%N >> {shlex.quote(marks)}.start; sleep {args.task_seconds}; "
                  f"{shlex.quote(helper)} install vexo_vpn {shlex.quote(sess.tunnel_config)}; rc=$?; "
                  f"date +%s.%N >> {shlex.quote(marks)}.end; exit $rc")
        sess.host("create-task", INSTALL_TASK, "/bin/sh", "-c", script)
        c = Client(sess, b.screen, b.tray, b.logs)
        c.wait_status("Disconnected", timeout=60)
        overheads, totals = [], []
        for _ in range(args.runs):
            button = c.button("Connect")
            label = next(a for a in c.app.find_all(ui.LABELS) if ui.name(a) == "Disconnected")
            pressed = time.time()
            c.app.press(button)
            while ui.name(label) != "Connected":
                if time.time() - pressed > 60:
                    raise s.Failure("no Connected within 60 s")
                time.sleep(0.005)
            seen = time.time()
            with open(marks + ".start") as f:
                task_start = float(f.read().split()[-1])
            with open(marks + ".end") as f:
                task_end = float(f.read().split()[-1])
            totals.append(seen - pressed)
            overheads.append((seen - pressed) - (task_end - task_start))
            c.press("Disconnect")
            c.wait_status("Disconnected", timeout=60)
            time.sleep(1)
        c.tray.click("Exit")
        c.ended(15)
        print(f"connect, {args.runs} runs, install task taking {args.task_seconds} s of its own ({b.kind} build):")
        print(f"  button to Connected: median {median(totals) * 1000:.0f} ms")
        print(f"  overhead beyond the task: median {median(overheads) * 1000:.0f} ms, "
              f"max {max(overheads) * 1000:.0f} ms  (goal at most one poll interval, 2000 ms)")


def bench_list(args):
    with Bench(args, 5000) as b:
        b.sign_in_once()
        frame_log = os.path.join(b.logs, "list-client.log")
        if os.path.exists(frame_log):
            os.remove(frame_log)
        b.proxy.answers.clear()
        proc, _ = b.start_mapped([b.session.client], b.env(frames=True), "list-client.log")
        answered = s.wait_for(lambda: b.proxy.answer_time("/v1/nodes"), 60, "the node list answer")

        # Drawn: the last frame before the window goes quiet for half a second, with its process
        # idle as well (a busy user-interface thread draws nothing either).
        history = []

        def quiet():
            now = time.monotonic()
            history.append((now, cpu_ticks(proc.pid)[0]))
            before = [ticks for when, ticks in history if when <= now - 0.5]
            frames = frames_from(frame_log, answered)
            idle = before and history[-1][1] - before[-1] <= 2
            return frames and now - frames[-1][0] > 0.5 and idle and frames
        frames = s.wait_for(quiet, 120, "the list to be drawn", interval=0.1)
        drawn = frames[-1][0] - answered
        x, y, width, height = b.screen.geometry(b.screen.main_window(proc.pid))
        scroll_start = time.monotonic()
        b.screen.wheel(x + width // 2, y + height * 3 // 4, steps=120, pause=0.016)
        time.sleep(1.0)
        scroll = frames_from(frame_log, scroll_start)
        b.stop(proc)
        render = [ms for _, ms in scroll]
        gaps = [(b2 - a2) * 1000 for (a2, _), (b2, _) in zip(scroll, scroll[1:])]
        print(f"{b.nodes} nodes ({b.kind} build):")
        print(f"  answer to drawn list: {drawn * 1000:.0f} ms")
        print(f"  scrolling 120 wheel steps: {len(scroll)} frames; render time median {median(render):.1f} ms, "
              f"95th {percentile(render, 95):.1f} ms, max {max(render, default=float('nan')):.1f} ms; "
              f"interval between frames median {median(gaps):.1f} ms, 95th {percentile(gaps, 95):.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("which", choices=["startup", "memory", "idle", "connect", "list", "all"])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--out", help="where the bare window is built and logs go (default: the build folder)")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--task-seconds", type=float, default=1.0)
    args = parser.parse_args()
    if args.which == "all":
        # One process each: the accessibility library binds to the first session it meets.
        code = 0
        for which in ("startup", "memory", "idle", "connect", "list"):
            argv = [sys.executable, os.path.abspath(__file__), which, "--build", args.build,
                    "--seconds", str(args.seconds), "--task-seconds", str(args.task_seconds)]
            argv += ["--out", args.out] if args.out else []
            argv += ["--runs", str(args.runs if which == "startup" else 5)] if which in ("startup", "connect") else []
            code = subprocess.run(argv).returncode or code
        return code
    if not os.environ.get(s.INSIDE_MARK):
        print(f"machine: {machine()}", flush=True)
    s.enter_namespaces(sys.argv)
    globals()[f"bench_{args.which}"](args)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except s.Failure as error:
        print(f"FAILED: {error}", flush=True)
        sys.exit(1)

"""A throwaway desktop session for driving the real client from outside.

Everything runs inside private namespaces made with unshare: a network namespace of its own, so
that the client's compiled-in address 127.0.0.1:8787 reaches only this session's development
server, and a PID namespace, so that nothing started here outlives the session. Inside: a home
folder, Xvfb, a D-Bus session with an unlocked gnome-keyring and the accessibility bus, the
development server on its own database and the host stand-ins first on PATH.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

INSIDE_MARK = "VEXO_E2E_INSIDE"
API_PORT = 8787
SKIP = 77  # ctest's SKIP_RETURN_CODE for the tests of this folder


class Failure(Exception):
    pass


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def enter_namespaces(argv, need_root=False):
    """Re-runs this script inside new network, mount and PID namespaces; returns only inside, in
    the worker process. Whatever is left in the namespaces ends with them."""
    if os.environ.get(INSIDE_MARK):
        if os.getpid() == 1:
            _be_init()
        return
    if need_root and os.geteuid() != 0:
        print("SKIP: needs root (network namespaces, a real tunnel)", flush=True)
        sys.exit(SKIP)
    unshare = shutil.which("unshare") or "/usr/bin/unshare"
    common = ["--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "--propagation", "private"]
    attempts = [[unshare] + common] if os.geteuid() == 0 else []
    attempts.append([unshare, "--map-root-user"] + common)
    env = dict(os.environ, **{INSIDE_MARK: "1"})
    for prefix in attempts:
        probe = subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            sys.stdout.flush()
            os.execve(prefix[0], prefix + [sys.executable] + argv, env)
    # Without namespaces the client's fixed address would be shared with the machine, so the run
    # would touch a server a user may have started there.
    raise Failure("cannot create private network and PID namespaces with unshare; "
                  "the client's fixed address 127.0.0.1:8787 must not be shared with the machine")


def _be_init():
    """PID 1 of the namespace: runs the test in a child and collects every orphan meanwhile.
    Its exit ends all that is left in the namespace."""
    worker = os.fork()
    if worker == 0:
        return
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    while True:
        pid, status = os.wait()
        if pid == worker:
            sys.stdout.flush()
            os._exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 1)


def wait_for(condition, timeout, what, interval=0.05, pump=None):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:g} s waiting for {what}")
        if pump:
            pump()
        time.sleep(interval)


def port_open(port, host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex((host, port)) == 0


class Session:
    """The whole throwaway environment. Use as a context manager inside enter_namespaces()."""

    def __init__(self, build_dir, source_dir, artifacts_dir, seed=None, host_mode="simulated"):
        self.build_dir = os.path.abspath(build_dir)
        self.source_dir = os.path.abspath(source_dir)
        self.artifacts_dir = os.path.abspath(artifacts_dir)
        self.seed = seed or os.path.join(self.source_dir, "server", "seed.json")
        self.host_mode = host_mode
        self.processes = []
        self.env = {}
        self.tmp = None

    # -- paths ---------------------------------------------------------------------------------

    @property
    def client(self):
        return os.path.join(self.build_dir, "src", "vexo-vpn")

    @property
    def host_bin(self):
        return os.path.join(self.build_dir, "host", "bin")

    @property
    def dev_server(self):
        return os.path.join(self.build_dir, "server", "vexo-dev-server")

    @property
    def home(self):
        return self.env["HOME"]

    @property
    def host_state(self):
        return os.path.join(self.env["XDG_STATE_HOME"], "vexo-host")

    @property
    def tunnel_config(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "VEXO VPN", "vexo_vpn.conf")

    @property
    def registry_file(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "VEXO VPN", "current-user-registry.json")

    @property
    def database(self):
        return os.path.join(self.tmp, "dev-server.sqlite")

    # -- set-up --------------------------------------------------------------------------------

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _start(self):
        os.makedirs(self.artifacts_dir, exist_ok=True)
        self.tmp = tempfile.mkdtemp(prefix="vexo-e2e.")
        self._run(["ip", "link", "set", "lo", "up"])
        home = os.path.join(self.tmp, "home")
        env = {
            "PATH": self.host_bin + os.pathsep + "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.tmp, "run"),
            "LANG": "C.UTF-8",
            "TMPDIR": self.tmp,
        }
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(env[key], mode=0o700, exist_ok=True)
        self.env = env
        self._start_x()
        self._start_bus()
        self._start_keyring()
        self._start_server()
        self._setup_host()
        os.environ.clear()
        os.environ.update(self.env)

    def _run(self, argv, **kw):
        result = subprocess.run(argv, env=self.env or None, capture_output=True, text=True, **kw)
        if result.returncode != 0:
            raise Failure(f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.strip()}")
        return result.stdout

    def spawn(self, argv, env=None, log_name=None, **kw):
        out = subprocess.DEVNULL
        if log_name:
            out = open(os.path.join(self.artifacts_dir, log_name), "ab")
        proc = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, **kw)
        if log_name:
            out.close()
        self.processes.append(proc)
        return proc

    def _read_fd_line(self, fd, timeout, what):
        deadline = time.monotonic() + timeout
        data = b""
        os.set_blocking(fd, False)
        while b"\n" not in data:
            if time.monotonic() > deadline:
                raise Failure(f"{what} did not start within {timeout} s")
            try:
                chunk = os.read(fd, 256)
                if not chunk:
                    raise Failure(f"{what} exited at start")
                data += chunk
            except BlockingIOError:
                time.sleep(0.02)
        os.close(fd)
        return data.decode().strip()

    def _start_x(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = self.spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                "-noreset"], log_name="xvfb.log", pass_fds=(write_fd,))
        os.close(write_fd)
        display = self._read_fd_line(read_fd, 20, "Xvfb")
        self.env["DISPLAY"] = ":" + display
        log(f"Xvfb on {self.env['DISPLAY']}")

    def _start_bus(self):
        read_fd, write_fd = os.pipe()
        bus_dir = os.path.join(self.tmp, "bus")
        os.makedirs(bus_dir)
        self.bus = self.spawn(["dbus-daemon", "--session", "--nofork", f"--address=unix:dir={bus_dir}",
                               f"--print-address={write_fd}"], log_name="dbus.log", pass_fds=(write_fd,))
        os.close(write_fd)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._read_fd_line(read_fd, 20, "dbus-daemon")

    def _start_keyring(self):
        # The keyring's password is a throwaway of this session only.
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=open(os.path.join(self.artifacts_dir, "keyring.log"), "ab"))
        self.processes.append(keyring)
        keyring.stdin.write(os.urandom(18).hex().encode())
        keyring.stdin.close()
        for line in keyring.stdout.readline().decode().split("\n"):
            if line.startswith("GNOME_KEYRING_CONTROL="):
                self.env["GNOME_KEYRING_CONTROL"] = line.split("=", 1)[1]
        wait_for(lambda: self._bus_has("org.freedesktop.secrets"), 20, "the keyring on the session bus")

    def _bus_has(self, name):
        result = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                                env=self.env, capture_output=True, text=True)
        return "boolean true" in result.stdout

    def _start_server(self):
        if port_open(API_PORT):
            raise Failure(f"127.0.0.1:{API_PORT} is already taken inside the private namespace")
        self.server = self.spawn([self.dev_server, "--port", str(API_PORT), "--db", self.database, "--seed", self.seed],
                                 log_name="dev-server.log")
        wait_for(lambda: port_open(API_PORT) or self.server.poll() is not None, 20, "the development server")
        if self.server.poll() is not None:
            raise Failure("the development server exited at start; see dev-server.log")

    def _setup_host(self):
        self.host("install-tasks", "--mode", self.host_mode)

    # -- host stand-ins ------------------------------------------------------------------------

    def host(self, *args):
        return self._run([os.path.join(self.host_bin, "vexo-host-setup"), *args])

    def service_state(self, service="WireGuardTunnel$vexo_vpn"):
        """The state the stand-in's sc.exe would report, or None when there is no such service."""
        result = subprocess.run([os.path.join(self.host_bin, "sc.exe"), "query", service], env=self.env,
                                capture_output=True, text=True)
        if result.returncode != 0:
            return None
        for line in result.stdout.splitlines():
            if line.strip().startswith("STATE"):
                return line.split()[-1]
        return "unknown"

    def task_state(self, task):
        path = os.path.join(self.host_state, "tasks", task.lower().replace(" ", "%20"), "state")
        with open(path) as f:
            return f.read().strip()

    def client_env(self, accessible=True):
        env = dict(self.env)
        env["QT_QPA_PLATFORM"] = "xcb"
        if accessible:
            env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        return env

    def registry_values(self):
        try:
            with open(self.registry_file) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    # -- tear-down -----------------------------------------------------------------------------

    def close(self):
        for proc in reversed(self.processes):
            if proc.poll() is None:
                proc.terminate()
        for proc in reversed(self.processes):
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.processes.clear()
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

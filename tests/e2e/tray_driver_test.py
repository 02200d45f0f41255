"""The tray driver against a plain Qt notification-area program: the item registers with our
watcher, Activate reaches the program as a click, the menu reads over com.canonical.dbusmenu and
its entries can be clicked, and the item goes when the program ends."""

import argparse
import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import session as s  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    args = parser.parse_args()
    s.enter_namespaces(sys.argv)

    import tray
    env = dict(os.environ)
    tmp = os.path.join("/tmp", f"vexo-tray-{os.getpid()}")
    os.makedirs(tmp, exist_ok=True)
    artifacts = os.path.join(os.path.dirname(os.path.abspath(args.probe)), "tray-driver-test")
    os.makedirs(artifacts, exist_ok=True)
    procs = []
    try:
        read_fd, write_fd = os.pipe()
        procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp"], pass_fds=(write_fd,),
                                      stderr=subprocess.DEVNULL))
        os.close(write_fd)
        env["DISPLAY"] = ":" + os.read(read_fd, 64).decode().strip()
        read_fd, write_fd = os.pipe()
        procs.append(subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--address=unix:dir={tmp}",
                                       f"--print-address={write_fd}"], pass_fds=(write_fd,), env=env))
        os.close(write_fd)
        env["DBUS_SESSION_BUS_ADDRESS"] = os.read(read_fd, 512).decode().strip()
        env["QT_QPA_PLATFORM"] = "xcb"
        env["HOME"] = env["XDG_RUNTIME_DIR"] = tmp
        os.chmod(tmp, 0o700)

        with tray.TrayHost(env["DBUS_SESSION_BUS_ADDRESS"]) as host:
            probe = subprocess.Popen([args.probe], env=env, stdout=subprocess.PIPE, text=True)
            procs.append(probe)
            lines = queue.Queue()
            threading.Thread(target=lambda: [lines.put(line.strip()) for line in probe.stdout], daemon=True).start()

            def expect(text, timeout=10):
                deadline = time.monotonic() + timeout
                while time.monotonic() < deadline:
                    try:
                        line = lines.get(timeout=0.1)
                    except queue.Empty:
                        continue
                    if line == text:
                        return
                    raise s.Failure(f"expected {text!r} from the probe, got {line!r}")
                raise s.Failure(f"the probe did not report {text!r}")

            expect("tray available")
            item = host.item_of(probe.pid)
            s.log(f"item registered: {item}")
            tooltip = item.prop("ToolTip")
            assert tooltip[2] == "Tray probe", tooltip

            item.activate(10, 10)
            expect(f"activated {3}")  # QSystemTrayIcon::Trigger, a left click

            entries = item.menu()
            kinds = [(e["type"], e["label"]) for e in entries]
            assert kinds == [("standard", "Show probe"), ("separator", ""), ("standard", "Exit")], kinds
            item.click("Show probe")
            expect("show")
            try:
                item.click("Nothing")
                raise s.Failure("clicking a missing entry must fail")
            except tray.TrayError:
                pass

            item.click("Exit")
            expect("exit")
            s.wait_for(lambda: probe.poll() is not None, 10, "the probe to end")
            assert probe.returncode == 0, probe.returncode
            s.wait_for(lambda: not host.items(), 10, "the item to be unregistered")
        print("PASS: tray driver", flush=True)
        return 0
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.terminate()
                proc.wait(5)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (s.Failure, AssertionError) as error:
        print(f"FAIL: {error!r}", flush=True)
        sys.exit(1)

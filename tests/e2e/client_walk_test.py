"""The real client from first start to exit, driven through its accessibility tree and its tray,
with every step checked from outside: labels from the tree, host state and files from disk.

  client_walk_test.py --build DIR --source DIR            the walk, simulated tunnel
  client_walk_test.py --build DIR --source DIR --real     one connect to a real WireGuard node
"""

import argparse
import base64
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import session as s  # noqa: E402

DEMO_EMAIL = "demo@vexo.test"
DEMO_PASSWORD = "vexo-demo-2024"
REAL_NODE = "sg-singapore"
NODE_NS = "vexo-e2e-node"


class Walk:
    def __init__(self, sess, screen, tray_host, shots):
        self.session = sess
        self.screen = screen
        self.tray_host = tray_host
        self.shots = shots
        self.client = None
        with open(sess.seed) as f:
            self.seed = json.load(f)

    def start(self, accessible=True):
        from client import Client
        self.client = Client(self.session, self.screen, self.tray_host, self.shots, accessible)
        return self.client

    def node_rows(self):
        """The node rows in the order shown, top to bottom."""
        import ui
        names = {n["nameEn"] for n in self.seed["nodes"]}
        rows = [a for a in self.client.app.find_all(ui.BUTTONS) if ui.name(a) in names]
        return sorted(rows, key=lambda a: self.client.app.center(a)[1])

    def node(self, node_id):
        return next(n for n in self.seed["nodes"] if n["id"] == node_id)

    def settle_polling(self):
        """Waits out one status poll after the tunnel changed, so that the value the poll brings
        (which replaces an error state) has arrived before the next step."""
        time.sleep(2.5)

    def check_tunnel_up(self, node):
        assert self.session.service_state() == "RUNNING", self.session.service_state()
        mode = stat.S_IMODE(os.stat(self.session.tunnel_config).st_mode)
        assert mode & 0o077 == 0, f"the tunnel configuration is readable by others: {oct(mode)}"
        with open(self.session.tunnel_config) as f:
            text = f.read()
        assert node["wireguard"]["publicKey"] in text and node["wireguard"]["endpoint"] in text, \
            "the configuration is not the picked node's"

    def startup_value(self):
        from client import RUN_KEY
        values = self.session.registry_values()
        if not values:
            return None
        run = next((v for k, v in values["keys"].items() if k.lower() == RUN_KEY.lower()), {})
        stored = next((v for k, v in run.items() if k.lower() == "vexo vpn"), None)
        if stored is None:
            return None
        return base64.b64decode(stored["data"]).decode("utf-16-le").rstrip("\0")

    # -- the walk ------------------------------------------------------------------------------

    def run(self):
        from client import (DASHBOARD_TITLE, INSTALL_TASK, SIGN_IN, SIGN_IN_FAILED, SIGN_IN_TITLE, UNINSTALL_TASK)
        import ui
        sess = self.session

        s.log("1. first start: sign-in screen in Chinese, a wrong password, then the demo account")
        c = self.start()
        c.wait_label(SIGN_IN_TITLE["zh"])
        assert c.mapped(), "the window is not shown at start"
        c.shot("sign-in-zh")
        c.sign_in("zh", DEMO_EMAIL, "not-the-password")
        c.wait_label(SIGN_IN_FAILED["zh"], timeout=15)
        c.shot("sign-in-failed-zh")
        c.sign_in("zh", DEMO_EMAIL, DEMO_PASSWORD)
        c.wait_label(DASHBOARD_TITLE["zh"])
        s.wait_for(lambda: len(self.node_rows()) == len(self.seed["nodes"]), 20, "the node list")
        badge = c.wait_label(contains=" days left")
        plan = self.seed["plans"][0]["nameZh"]
        assert re.fullmatch(re.escape(plan) + r" · \d+ days left", ui.name(badge)), ui.name(badge)
        c.wait_status("Disconnected")
        c.shot("dashboard-zh")

        s.log("2. the second node: Connect, Connecting, Connected; Disconnect")
        second = self.node_rows()[1]
        node = next(n for n in self.seed["nodes"] if n["nameEn"] == ui.name(second))
        c.app.press(second)
        sess.host("hang", INSTALL_TASK)
        c.press("Connect")
        c.wait_status("Connecting")
        c.button("Connecting...")
        c.shot("dashboard-connecting-zh")
        sess.host("release", INSTALL_TASK)
        c.wait_status("Connected")
        c.button("Disconnect")
        self.check_tunnel_up(node)
        c.shot("dashboard-connected-zh")
        c.press("Disconnect")
        c.wait_status("Disconnected")
        c.button("Connect")
        s.wait_for(lambda: sess.service_state() is None, 10, "the tunnel service to go")
        self.settle_polling()

        s.log("3. a failing install task: Error, its text under the button, Retry")
        sess.host("fail", INSTALL_TASK, "2147942402")
        c.press("Connect")
        c.wait_status("Error")
        c.button("Retry")
        error = c.wait_label(contains="Command: schtasks.exe /Run /TN " + INSTALL_TASK)
        s.log(f"error text: {ui.name(error)!r}")
        assert sess.service_state() is None
        c.shot("dashboard-error-zh")
        sess.host("release", INSTALL_TASK)
        c.press("Retry")
        c.wait_status("Connected")
        self.check_tunnel_up(node)
        c.press("Disconnect")
        c.wait_status("Disconnected")

        s.log("4. settings: English at once; launch at startup on and off")
        c.press("Settings")
        c.wait_label("Settings")
        c.shot("settings-zh")
        c.press("Language", roles={"combo box"})
        c.press("English", roles=ui.BUTTONS)
        c.press("Back")
        c.wait_label(DASHBOARD_TITLE["en"])
        c.shot("dashboard-en")
        c.press("Settings")
        assert self.startup_value() is None, "a start-up value before the switch was turned on"
        switch = c.app.wait(ui.SWITCHES, "Launch at startup")
        assert not ui.checked(switch)
        c.app.press(switch)
        value = s.wait_for(self.startup_value, 10, "the sign-in start value")
        assert sess.client in value, f"the start value does not start the client: {value!r}"
        s.wait_for(lambda: ui.checked(c.app.wait(ui.SWITCHES, "Launch at startup")), 10, "the switch to show on")
        c.shot("settings-en")
        c.app.press(c.app.wait(ui.SWITCHES, "Launch at startup"))
        s.wait_for(lambda: self.startup_value() is None, 10, "the start value to be deleted")
        c.press("Back")
        c.wait_label(DASHBOARD_TITLE["en"])

        s.log("5. close hides the window; polling goes on; the tray brings it back; Exit keeps the tunnel")
        c.press("Connect")
        c.wait_status("Connected")
        self.settle_polling()
        c.close_window()
        s.wait_for(lambda: not c.mapped(), 10, "the window to be hidden")
        assert c.proc.poll() is None, "closing the window ended the client"
        assert any(i.owner == c.tray.owner for i in self.tray_host.items()), "the tray icon went with the window"
        # The tunnel goes behind the client's back; only the status polling can notice.
        subprocess.run(["schtasks.exe", "/Run", "/TN", UNINSTALL_TASK], env=sess.env, check=True,
                       stdout=subprocess.DEVNULL)
        s.wait_for(lambda: sess.service_state() is None, 20, "the tunnel to be removed")
        time.sleep(4.5)  # two status polls
        assert not c.mapped()
        c.tray.activate()
        s.wait_for(c.mapped, 10, "the tray to show the window again")
        assert c.status() == "Disconnected", f"polling stopped while hidden: status {c.status()!r}"
        c.press("Connect")
        c.wait_status("Connected")
        self.check_tunnel_up(node)
        menu = [(e["type"], e["label"]) for e in c.tray.menu()]
        assert menu == [("standard", "Show VEXO VPN"), ("separator", ""), ("standard", "Exit")], menu
        c.close_window()
        s.wait_for(lambda: not c.mapped(), 10, "the window to be hidden")
        c.tray.click("Show VEXO VPN")
        s.wait_for(c.mapped, 10, "\"Show VEXO VPN\" to show the window")
        c.tray.click("Exit")
        assert c.ended(15), "the client did not end after Exit"
        s.wait_for(lambda: not self.tray_host.items(), 10, "the tray icon to go")
        assert sess.service_state() == "RUNNING", "Exit took the tunnel down"

        s.log("6. start again: the stored session goes to the dashboard; sign out")
        c = self.start()
        c.wait_label(DASHBOARD_TITLE["en"])
        c.wait_status("Connected")
        c.shot("dashboard-connected-en")
        c.press("Disconnect")
        c.wait_status("Disconnected")
        self.settle_polling()
        sess.host("fail", INSTALL_TASK, "1")
        c.press("Connect")
        c.wait_status("Error")
        c.wait_label(contains="Command: schtasks.exe")
        c.shot("dashboard-error-en")
        sess.host("release", INSTALL_TASK)
        c.press("Settings")
        c.press("Sign out")
        c.wait_label(SIGN_IN_TITLE["en"])
        c.button(SIGN_IN["en"])
        c.shot("sign-in-en")

        s.log("7. a second start brings the first window to the front and ends")
        c.close_window()
        s.wait_for(lambda: not c.mapped(), 10, "the window to be hidden")
        self.start_second()
        s.wait_for(c.mapped, 10, "the hidden first window to be shown")
        cover = self.screen.cover()
        assert self.screen.topmost_mapped() == cover
        self.start_second()
        s.wait_for(lambda: self.screen.topmost_mapped() == c.window, 10, "the first window to come to the front")
        # Without a window manager the X server may refuse a focus change stamped with an older
        # time than the last one, so the focus is reported, not required.
        s.log(f"the first window {'has' if self.screen.focus() == c.window else 'does not have'} the focus")
        assert c.proc.poll() is None, "the first process ended too"
        cover.destroy()
        c.tray.click("Exit")
        assert c.ended(15)

    def start_second(self):
        second = self.session.spawn([self.session.client], env=self.session.client_env(),
                                    log_name="client-second.log")
        started = time.monotonic()
        try:
            second.wait(10)
        except subprocess.TimeoutExpired:
            raise s.Failure("the second process did not end")
        s.log(f"the second process ended after {time.monotonic() - started:.2f} s with {second.returncode}")

    def run_real(self):
        """One connect with a real tunnel to a wireguard-go node in a namespace of its own."""
        import ui
        sess = self.session
        node = self.node(REAL_NODE)
        node_address = node["wireguard"]["addressPool"].rsplit(".", 1)[0] + ".1"
        assert not ping(node_address), "the node answers before any tunnel exists"

        s.log("real mode: sign in, pick the node, connect, ping through the tunnel, disconnect")
        c = self.start()
        c.sign_in("zh", DEMO_EMAIL, DEMO_PASSWORD)
        row = s.wait_for(lambda: next((r for r in self.node_rows() if ui.name(r) == node["nameEn"]), None), 20,
                         "the node's row")
        c.app.press(row)
        c.press("Connect")
        c.wait_status("Connected", timeout=60)
        self.check_tunnel_up(node)
        sess._run(["ip", "link", "show", "dev", "vexo_vpn"])
        # The node learns the new device from the server, as a real node's sync job does.
        sync_node(sess, node)
        assert ping(node_address, 15), "no answer through the tunnel\n" + network_report()
        c.shot("dashboard-connected-real")
        c.press("Disconnect")
        c.wait_status("Disconnected", timeout=60)
        assert subprocess.run(["ip", "link", "show", "dev", "vexo_vpn"], capture_output=True).returncode != 0
        assert not ping(node_address)
        c.tray.click("Exit")
        assert c.ended(15)


def ping(address, seconds=3):
    """One answer within the time. The first answer through a new tunnel may wait for WireGuard to
    retry its handshake, which it does after 5 s."""
    return subprocess.run(["ping", "-c", "1", "-i", "0.5", "-w", str(seconds), address], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def network_report():
    """Both ends of the tunnel as the kernel and WireGuard see them, for a failure message."""
    report = []
    for prefix in ([], ["ip", "netns", "exec", NODE_NS]):
        for argv in (["wg", "show", "all"], ["ip", "address"], ["ip", "rule"], ["ip", "route", "show", "table", "all"]):
            result = subprocess.run(prefix + argv, capture_output=True, text=True)
            report.append(f"$ {' '.join(prefix + argv)}\n{result.stdout}{result.stderr}")
    return "\n".join(report)


def real_mode_missing():
    if os.geteuid() != 0:
        return "a real tunnel needs root"
    if not os.path.exists("/dev/net/tun"):
        return "a real tunnel needs /dev/net/tun"
    for tool in ("wireguard-go", "wg", "ip", "ping"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            return f"{tool} is missing; scripts/setup installs it"
    return None


def make_real_seed(source, path):
    """The shipped seed, with the node's endpoint on the node's side of a veth pair."""
    with open(os.path.join(source, "server", "seed.json")) as f:
        seed = json.load(f)
    for node in seed["nodes"]:
        if node["id"] == REAL_NODE:
            node["wireguard"]["endpoint"] = "10.200.1.2:51821"
    with open(path, "w") as f:
        json.dump(seed, f)


def run_checked(argv, **kw):
    result = subprocess.run(argv, capture_output=True, text=True, **kw)
    if result.returncode != 0:
        raise s.Failure(f"{' '.join(argv)}: {result.stderr.strip()}")
    return result.stdout


def build_node_network():
    # wireguard-go keeps its sockets in /run/wireguard and ip its namespace names in /run/netns:
    # private ones for this mount namespace, so that nothing is shared with the machine.
    for folder in ("/run/wireguard", "/run/netns"):
        os.makedirs(folder, exist_ok=True)
        run_checked(["mount", "-t", "tmpfs", "tmpfs", folder])
    inn = ["ip", "-n", NODE_NS]
    for step in (["ip", "netns", "add", NODE_NS],
                 ["ip", "link", "add", "veth-client", "type", "veth", "peer", "name", "veth-node", "netns", NODE_NS],
                 ["ip", "address", "add", "10.200.1.1/24", "dev", "veth-client"],
                 ["ip", "link", "set", "up", "dev", "veth-client"],
                 inn + ["address", "add", "10.200.1.2/24", "dev", "veth-node"],
                 inn + ["link", "set", "up", "dev", "veth-node"],
                 inn + ["link", "set", "up", "dev", "lo"]):
        run_checked(step)
    subprocess.run(["ip", "netns", "exec", NODE_NS, "wireguard-go", "wg-node"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sync_node(sess, node):
    peers = run_checked([sess.dev_server, "peers", "--db", sess.database, "--node", node["id"]], env=sess.env)
    config = os.path.join(sess.tmp, "node.conf")
    fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f"[Interface]\nPrivateKey = {node['wireguard']['privateKey']}\nListenPort = 51821\n\n{peers}")
    run_checked(["ip", "netns", "exec", NODE_NS, "wg", "syncconf", "wg-node", config])
    address = node["wireguard"]["addressPool"].rsplit(".", 1)[0] + ".1/24"
    inn = ["ip", "-n", NODE_NS]
    if address.split("/")[0] not in run_checked(inn + ["address", "show", "dev", "wg-node"]):
        run_checked(inn + ["address", "add", address, "dev", "wg-node"])
    run_checked(inn + ["link", "set", "up", "dev", "wg-node"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--real", action="store_true")
    parser.add_argument("--out", help="where screenshots and logs go (default: the build folder)")
    args = parser.parse_args()
    if args.real:
        missing = real_mode_missing()
        if missing:
            print(f"SKIP: {missing}", flush=True)
            return s.SKIP
    s.enter_namespaces(sys.argv, need_root=args.real)

    out = os.path.abspath(args.out or args.build)
    shots = os.path.join(out, "e2e-screenshots")
    logs = os.path.join(out, "e2e-logs", "real" if args.real else "walk")
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(shots, exist_ok=True)
    seed = None
    if args.real:
        seed = os.path.join(logs, "seed.json")
        os.makedirs(logs, exist_ok=True)
        make_real_seed(args.source, seed)

    with s.Session(args.build, args.source, logs, seed=seed, host_mode="real" if args.real else "simulated") as sess:
        if args.real:
            build_node_network()
        import tray
        import xscreen
        screen = xscreen.Screen(sess.env["DISPLAY"])
        with tray.TrayHost() as tray_host:
            walk = Walk(sess, screen, tray_host, shots)
            started = time.monotonic()
            try:
                walk.run_real() if args.real else walk.run()
            except BaseException:
                x_code = sess.xvfb.poll()
                if x_code is not None:
                    print(f"Xvfb ended with {x_code}", flush=True)
                else:
                    failure_shot = os.path.join(shots, "failure-real.png" if args.real else "failure.png")
                    screen.screenshot(failure_shot)
                    print(f"screen at the failure: {failure_shot}", flush=True)
                print(f"logs in {logs}", flush=True)
                if walk.client:
                    code = walk.client.proc.poll()
                    print(f"client process: {'running' if code is None else f'exited with {code}'}", flush=True)
                if walk.client and walk.client.app:
                    try:
                        print("tree at the failure:", walk.client.app.describe(), flush=True)
                    except Exception:
                        pass
                raise
            finally:
                if walk.client:
                    walk.client.stop()
            s.log(f"PASS in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    try:
        code = main()
    except (s.Failure, AssertionError, Exception) as error:
        traceback.print_exc()
        print(f"FAIL: {error}", flush=True)
        code = 1
    sys.exit(code)

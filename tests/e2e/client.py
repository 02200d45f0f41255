"""The running client as a user meets it: its process, its window on the X server, its tree on
the accessibility bus and its item in the notification area."""

import os
import subprocess
import time

import session as s
import ui
from Xlib import X
from Xlib.protocol import event as xevent

# Names the client shows (Chinese first, English after the switch).
TITLE = "VEXO VPN"
SIGN_IN_TITLE = {"zh": "欢迎回来", "en": "Welcome back"}
EMAIL = {"zh": "邮箱", "en": "Email"}
SIGN_IN = {"zh": "登录", "en": "Sign in"}
SIGN_IN_FAILED = {"zh": "登录失败，请检查账号和密码后重试。", "en": "Unable to sign in. Check your details and try again."}
DASHBOARD_TITLE = {"zh": "连接面板", "en": "Connection dashboard"}
STATUSES = ("Disconnected", "Connecting", "Connected", "Disconnecting", "Error")
INSTALL_TASK = "VEXO VPN Install Tunnel"
UNINSTALL_TASK = "VEXO VPN Uninstall Tunnel"
RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run"


class Client:
    def __init__(self, sess, screen, tray_host, shots, accessible=True):
        self.session = sess
        self.screen = screen
        self.tray_host = tray_host
        self.shots = shots
        self.proc = sess.spawn([sess.client], env=sess.client_env(accessible), log_name="client.log")
        self.pid = self.proc.pid
        s.log(f"client started, pid {self.pid}")
        self.window = s.wait_for(lambda: self.screen.main_window(self.pid), 30, "the client's window",
                                 pump=self._check_alive)
        self.app = ui.App(self.pid, screen) if accessible else None
        self.tray = tray_host.item_of(self.pid) if tray_host else None

    def _check_alive(self):
        if self.proc.poll() is not None:
            raise s.Failure(f"the client exited with {self.proc.returncode}; see client.log")

    # -- reading -------------------------------------------------------------------------------

    def wait_label(self, text=None, contains=None, timeout=20):
        return self.app.wait(ui.LABELS, text, contains, timeout=timeout)

    def status(self):
        labels = [ui.name(a) for a in self.app.find_all(ui.LABELS)]
        found = [t for t in labels if t in STATUSES]
        return found[0] if found else None

    def wait_status(self, status, timeout=30, seen=None):
        """Waits for the status label; `seen` collects every status met on the way."""
        deadline = time.monotonic() + timeout
        while True:
            now = self.status()
            if seen is not None and now and (not seen or seen[-1] != now):
                seen.append(now)
            if now == status:
                return
            if time.monotonic() > deadline:
                raise s.Failure(f"status {status!r} not reached within {timeout} s (last {now!r}); "
                                f"showing: {self.app.describe()}")
            self._check_alive()
            time.sleep(0.03)

    def button(self, text, timeout=20):
        return self.app.wait(ui.BUTTONS, text, timeout=timeout)

    def mapped(self):
        return self.screen.is_mapped(self.window)

    # -- acting --------------------------------------------------------------------------------

    def press(self, text, roles=ui.BUTTONS, timeout=20):
        acc = self.app.wait(roles, text, timeout=timeout)
        s.wait_for(lambda: ui.enabled(acc), timeout, f"{text!r} to be enabled")
        self.app.press(acc)

    def sign_in(self, lang, email, password):
        field = self.app.wait(ui.FIELDS, EMAIL[lang])
        self.app.type_into(field, email)
        secret = self.app.wait({"password text"})
        self.app.type_into(secret, password)
        self.press(SIGN_IN[lang])

    def close_window(self):
        """What a window manager sends when the user clicks the close button."""
        d = self.screen.d
        protocols = d.intern_atom("WM_PROTOCOLS")
        message = xevent.ClientMessage(window=self.window, client_type=protocols,
                                       data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        self.window.send_event(message, event_mask=0)
        d.sync()

    def shot(self, name):
        path = os.path.join(self.shots, f"{name}.png")
        time.sleep(0.3)  # let the last change be drawn
        self.screen.screenshot(path, self.window)
        s.log(f"screenshot {path}")

    def ended(self, timeout=10):
        try:
            self.proc.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

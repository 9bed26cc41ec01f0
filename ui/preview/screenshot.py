#!/usr/bin/python3
# Serves the preview build on a loopback port and photographs its scenes in a WebKit view
# (run under Xvfb). Usage: screenshot.py <preview-dir> <out-dir>
# Writes <out-dir>/<scene>.png and <out-dir>/figures.json (measured in the real engine).
import functools, http.server, json, os, sys, threading

import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

SCENES = [] if os.environ.get("ONLY") else [
    # name, hash, zoom, dark, width, height[, wait in ms before the shot]
    ("chat", "view=chat", 1.0, False, 1280, 800),
    ("chat-dark", "view=chat", 1.0, True, 1280, 800),
    ("chat-streaming", "view=chat&stream=1", 1.0, False, 1280, 800),
    ("changes", "view=chat&panel=changes", 1.0, False, 1280, 800),
    ("files", "view=chat&panel=files", 1.0, True, 1280, 800),
    ("git", "view=chat&panel=git", 1.0, False, 1280, 800),
    ("providers", "view=providers", 1.0, False, 1280, 800),
    ("providers-chatgpt", "view=providers&chatgpt=1", 1.0, False, 1280, 800, 6000),
    ("cards-config", "view=chat&cards=1", 1.0, False, 1280, 800),
    ("cards-config-dark", "view=chat&cards=1", 1.0, True, 1280, 800),
    ("usage", "view=usage", 1.0, False, 1280, 800),
    ("usage-dark", "view=usage", 1.0, True, 1280, 800),
    ("preferences", "view=preferences", 1.0, False, 1280, 800),
    ("preferences-about", "view=preferences&about=1", 1.0, False, 1280, 800, 3000),
    ("preferences-about-dark", "view=preferences&about=1", 1.0, True, 1280, 800, 3000),
    ("providers-copilot", "view=providers&copilot=1", 1.0, False, 1280, 800, 3000),
    ("commands", "view=chat&panel=commands&run=1", 1.0, False, 1280, 800, 3000),
    ("schedules", "view=schedules", 1.0, False, 1280, 800),
    ("channels", "view=channels", 1.0, False, 1280, 800),
    ("channels-dark", "view=channels", 1.0, True, 1280, 800),
    ("chat-125", "view=chat", 1.25, False, 1280, 800),
    ("chat-200", "view=chat", 2.0, False, 1280, 800),
]


if os.environ.get("ONLY"):
    SCENES = [("chat", os.environ["ONLY"], 1.0, False, 1280, 800, int(os.environ.get("WAIT", "1800")))]


def serve(root):
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass
    handler = functools.partial(Quiet, directory=root)
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


class Shooter:
    def __init__(self, base, out):
        self.base, self.out = base, out
        self.queue = list(SCENES)
        self.failures = []
        self.window = Gtk.OffscreenWindow()
        self.view = None

    def start(self):
        GLib.idle_add(self.next)
        GLib.timeout_add_seconds(180, self.timeout)
        Gtk.main()

    def timeout(self):
        self.failures.append("timed out")
        Gtk.main_quit()
        return False

    def fresh_view(self, dark, width, height):
        if self.view:
            self.window.remove(self.view)
        Gtk.Settings.get_default().set_property("gtk-application-prefer-dark-theme", dark)
        Gtk.Settings.get_default().set_property("gtk-theme-name", "Adwaita-dark" if dark else "Adwaita")
        self.view = WebKit2.WebView()
        self.view.get_settings().set_enable_write_console_messages_to_stdout(True)
        self.view.set_size_request(width, height)
        self.window.add(self.view)
        self.window.show_all()

    def next(self):
        if not self.queue:
            self.bench()
            return False
        name, frag, zoom, dark, w, h, *wait = self.queue.pop(0)
        self.fresh_view(dark, w, h)
        self.view.set_zoom_level(zoom)
        self.view.load_uri(f"{self.base}/preview.html#{frag}")
        GLib.timeout_add(wait[0] if wait else 1800, self.shoot, name)
        return False

    def shoot(self, name):
        def done(view, res):
            try:
                surface = view.get_snapshot_finish(res)
                surface.write_to_png(os.path.join(self.out, f"{name}.png"))
            except GLib.Error as e:
                self.failures.append(f"{name}: {e.message}")
            GLib.idle_add(self.next)
        self.view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, done)
        return False

    def bench(self):
        self.fresh_view(False, 1280, 800)
        self.view.load_uri(f"{self.base}/preview.html#view=chat&bench=1")
        self.polls = 0
        GLib.timeout_add(500, self.poll_bench)

    def poll_bench(self):
        def done(view, res):
            try:
                value = view.evaluate_javascript_finish(res)
                text = value.to_string() if value else ""
            except GLib.Error as e:
                text = ""
                self.failures.append(f"bench: {e.message}")
            if text and text not in ("null", "undefined"):
                with open(os.path.join(self.out, "figures.json"), "w") as f:
                    f.write(text + "\n")
                print("figures (WebKit, Xvfb):", text)
                Gtk.main_quit()
            elif self.polls > 40:
                self.failures.append("bench gave no result")
                Gtk.main_quit()
            else:
                GLib.timeout_add(500, self.poll_bench)
        self.polls += 1
        self.view.evaluate_javascript("JSON.stringify(window.__toviraBench ?? null)", -1, None, None, None, done)
        return False


def main():
    root, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    httpd = serve(root)
    s = Shooter(f"http://127.0.0.1:{httpd.server_address[1]}", out)
    s.start()
    httpd.shutdown()
    missing = [n for n, *_ in SCENES if not os.path.exists(os.path.join(out, f"{n}.png"))]
    if not os.path.exists(os.path.join(out, "figures.json")):
        s.failures.append("no figures")
    if s.failures or missing:
        print("failures:", s.failures, "missing:", missing, file=sys.stderr)
        return 1
    print(f"{len(SCENES)} screenshots in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

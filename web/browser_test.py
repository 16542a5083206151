#!/usr/bin/env python3
"""The site in a real browser: Debian's Chromium, driven by Selenium.

    browser_test.py --site BUILD-WEB/site --native NATIVE-BUILD --out DIR [--largest]

Serves the built site on 127.0.0.1 (a port of its own), picks images in the
page as a user would, and holds the page's report and status against what
the native romtest (from NATIVE-BUILD, with make_rom) prints and returns for
the same file, byte for byte; the saved unpacked image against the native
conversion. It also checks that the page asks nothing of any other host,
works by keyboard, fits a 360-pixel screen, and goes on working once the
server is gone. --largest checks the two largest legal images instead (6 GiB
of sparse files; run alone). Exits 77, after saying why, where it cannot
run: no Chromium, ChromeDriver or Selenium, or no native build.
"""

import argparse
import base64
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

SKIP = 77


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    webdriver = None

CHROMIUM = os.environ.get("ROMTEST_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("ROMTEST_CHROMEDRIVER", "/usr/bin/chromedriver")
POLICY = ("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; "
          "img-src 'self'; object-src 'none'; base-uri 'none'")

# --- Images ---

CHIP = 0x4000  # packed bytes a chip


def unpacked_form(packed):
    out = bytearray(2 * len(packed))
    out[0::2] = bytes(b & 0x0F for b in packed)
    out[1::2] = bytes(b >> 4 for b in packed)
    return bytes(out)


class Images:
    """Images made in a directory: passing chips from the native make_rom."""

    def __init__(self, native, where):
        self.native = native
        self.where = where

    def path(self, name):
        return os.path.join(self.where, name)

    def passing(self, form, chips, seed):
        path = self.path(f".made-{form}-{chips}-{seed}")
        subprocess.run([os.path.join(self.native, "make_rom"), form, str(chips), str(seed), path],
                       check=True)
        with open(path, "rb") as f:
            data = f.read()
        os.unlink(path)
        return data

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def sparse(self, name, size, at=0, data=b""):
        with open(self.path(name), "wb") as f:
            f.truncate(size)
            f.seek(at)
            f.write(data)
        return self.path(name)


# --- The servers ---

class SiteHandler(http.server.SimpleHTTPRequestHandler):
    """The site's files, each under the page's policy, and a log of them."""

    def end_headers(self):
        self.send_header("Content-Security-Policy", POLICY)
        self.send_header("Cache-Control", "no-cache")
        super().end_headers()

    def do_GET(self):
        self.server.requests.append(self.path)
        super().do_GET()

    def log_message(self, *args):
        pass


class RefusingProxy(http.server.BaseHTTPRequestHandler):
    """Where the browser sends a request for any other host: noted, refused."""

    def refuse(self):
        self.server.requests.append(f"{self.command} {self.path}")
        try:
            self.send_error(403)
        except OSError:
            pass  # Chromium gave up first

    do_GET = do_POST = do_HEAD = do_PUT = do_OPTIONS = do_CONNECT = refuse

    def log_message(self, *args):
        pass


def serve(handler, **kwargs):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             functools.partial(handler, **kwargs))
    server.requests = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# --- The browser ---

class Browser:
    def __init__(self, site, out, proxy_port):
        self.site = site
        self.site_server = serve(SiteHandler, directory=site)
        self.origin = f"http://127.0.0.1:{self.site_server.server_address[1]}"
        self.downloads = os.path.join(out, "downloads")
        shutil.rmtree(self.downloads, ignore_errors=True)
        os.makedirs(self.downloads)
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=out)
        self.netlog = os.path.join(out, "netlog.json")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync",
                    f"--user-data-dir={self.profile}", "--window-size=1024,1400",
                    # Chromium's own requests (updates, the time, accounts)
                    # go to a proxy that refuses them: nothing leaves the machine.
                    f"--proxy-server=http://127.0.0.1:{proxy_port}",
                    # Every request, with the origin that made it.
                    f"--log-net-log={self.netlog}"]:
            options.add_argument(arg)
        options.add_experimental_option("prefs", {
            "download.default_directory": self.downloads,
            "download.prompt_for_download": False,
        })
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_script_timeout(600)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})
        self.open()

    def open(self):
        self.driver.get(self.origin + "/")

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def status(self):
        return self.js("return document.body.dataset.status")

    def wait_status(self, timeout):
        end = time.time() + timeout
        while time.time() < end:
            status = self.status()
            if status in ("0", "1"):
                return int(status)
            time.sleep(0.02)
        raise AssertionError(f"no status after {timeout} s")

    def check(self, path, timeout=120):
        """Picks the file as a user would; the report and the status."""
        self.js("document.body.dataset.status = 'picking'")
        self.driver.find_element(By.ID, "file").send_keys(path)
        status = self.wait_status(timeout)
        return self.js("return document.getElementById('report').textContent"), status

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def visible(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return !!e && e.getClientRects().length > 0", element_id)

    def set_viewport(self, width, height, mobile):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 2 if mobile else 1,
            "mobile": mobile})

    def clear_viewport(self):
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def wait_download(self, name, timeout=120):
        path = os.path.join(self.downloads, name)
        end = time.time() + timeout
        while time.time() < end:
            partial = [f for f in os.listdir(self.downloads) if f.endswith(".crdownload")]
            if os.path.exists(path) and not partial:
                return path
            time.sleep(0.05)
        raise AssertionError(f"{name} was not downloaded: {os.listdir(self.downloads)}")


def native(romtest, path, output=None):
    """romtest NAME [OUT] in the file's directory: what it prints, its status."""
    args = [romtest, os.path.basename(path)] + ([output] if output else [])
    run = subprocess.run(args, cwd=os.path.dirname(path), stdout=subprocess.PIPE)
    return run.stdout.decode("utf-8"), run.returncode


class Failure(AssertionError):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"at {i}: {a[max(0, i - 60):i + 60]!r} vs {b[max(0, i - 60):i + 60]!r}"
    return f"lengths {len(a)} and {len(b)}"


def expect_as_native(browser, romtest, path, timeout=120):
    report, status = browser.check(path, timeout)
    want, want_status = native(romtest, path)
    expect(report == want, f"{os.path.basename(path)}: the report differs, "
           f"{first_difference(report, want)}")
    expect(status == want_status,
           f"{os.path.basename(path)}: status {status}, the command line's {want_status}")
    return report, status


# --- The cases ---

def cases(browser, images, romtest, out):
    """(name, function) in order; the last ones stop the server."""
    b = browser
    i = images
    chip_lines = {}

    def reports_as_the_command_line():
        packed = i.passing("packed", 1, 2)
        twelve = bytearray(i.passing("packed", 12, 4))
        for chip, value in ((10, 0x10), (11, 0x00), (12, 0xFF)):
            twelve[(chip - 1) * CHIP:chip * CHIP] = bytes([value]) * CHIP
        three = bytearray(i.passing("packed", 3, 5))
        three[CHIP + 5] ^= 0x01
        files = [
            i.write("sample.rom", i.passing("packed", 4, 1)),
            i.write("one-packed.rom", packed),
            i.write("one-unpacked.rom", unpacked_form(packed)),
            i.write("unpacked-plus-one.rom", unpacked_form(packed) + b"\x01"),
            i.write("unpacked-short.rom", unpacked_form(packed)[:-1]),
            i.write("packed-plus-one.rom", packed + b"\x01"),
            i.write("packed-zeros.rom", bytes(CHIP)),
            i.write("one-byte.rom", b"\x0f"),
            i.write("empty.rom", b""),
            i.write("twelve.rom", bytes(twelve)),
            i.write("failing-unpacked.rom", unpacked_form(bytes(three))),
            i.write("nom d'image \u00e9t\u00e9 \u2013 %s.rom", i.passing("packed", 2, 6)),
            i.write("-unpacked", b""),
            # Too long for any image: measured, never read.
            i.sparse("unpacked-4g-plus-one-chip.rom", 0x100008000),
            i.sparse("unpacked-4g.rom", 0x100000000),
            i.sparse("packed-4g-plus-one-chip.rom", 0x100004000, 0, b"\x10"),
            i.sparse("packed-2g.rom", 0x80000000, 0, b"\x10"),
            i.sparse("packed-4g-less-one-chip.rom", 0xFFFFC000, 0, b"\x10"),
        ]
        for path in files:
            expect_as_native(b, romtest, path)
        for path in files[-5:]:
            os.unlink(path)

    def verdict_and_chip_map_of_a_failing_image():
        image = bytearray(i.passing("packed", 256, 7))
        failing = [3, 40, 41, 42, 200, 256]
        for chip in failing:
            image[(chip - 1) * CHIP + 9] ^= 0x20
        path = i.write("failing-256.rom", bytes(image))
        report, status = expect_as_native(b, romtest, path)
        expect(status == 1, "the image fails")
        expect(b.text("verdict").startswith("Bad: 6 chips of 256 failed"), b.text("verdict"))
        expect(b.text("failing") == "Failing chips: 3, 40\u201342, 200, 256", b.text("failing"))
        expect(not b.visible("download"), "a failing image is offered for saving")
        expect(not b.visible("progress"), "the progress bar stays after the run")
        for line in report.splitlines():
            if line.startswith("ROM Chip "):
                chip_lines[int(line.split()[2])] = line
        # Good and failing cells differ in lightness, not only in hue.
        lum = b.js("""
            const c = document.getElementById('chips'), g = c.getContext('2d');
            const s = c.width / parseFloat(c.style.width);
            const at = (i) => {
              const x = (i % chipMap.columns) * chipMap.cell + 1, y = Math.floor(i / chipMap.columns) * chipMap.cell + 1;
              const p = g.getImageData(Math.round(x * s), Math.round(y * s), 1, 1).data;
              const lin = (v) => (v /= 255) <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
              return 0.2126 * lin(p[0]) + 0.7152 * lin(p[1]) + 0.0722 * lin(p[2]);
            };
            return [at(0), at(2)];""")
        ratio = (max(lum) + 0.05) / (min(lum) + 0.05)
        expect(lum[0] > lum[1] and ratio >= 3, f"good and failing cells: contrast {ratio:.2f}")
        b.driver.save_screenshot(os.path.join(out, "browser-failing.png"))

    def chip_number_and_sum_on_hover_and_by_keyboard():
        canvas = b.driver.find_element(By.ID, "chips")
        cell, columns = b.js("return [chipMap.cell, chipMap.columns]")
        width, height = canvas.size["width"], canvas.size["height"]
        # Chip 42: its cell's middle, from the canvas's middle.
        index = 41
        x = (index % columns) * cell + cell / 2 - width / 2
        y = (index // columns) * cell + cell / 2 - height / 2
        ActionChains(b.driver).move_to_element_with_offset(canvas, int(x), int(y)).perform()
        expect(b.visible("chip-tip") and b.text("chip-tip") == chip_lines[42],
               f"hover: {b.text('chip-tip')!r}")
        # By keyboard alone: Tab to the map; it starts at the first failing chip.
        b.js("document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0)")
        for _ in range(12):
            if b.js("return document.activeElement.id") == "chips":
                break
            ActionChains(b.driver).send_keys(Keys.TAB).perform()
        expect(b.js("return document.activeElement.id") == "chips", "Tab never reaches the map")
        expect(b.text("chip-info") == chip_lines[3], f"focus: {b.text('chip-info')!r}")
        ActionChains(b.driver).send_keys(Keys.ARROW_RIGHT).perform()
        expect(b.text("chip-info") == chip_lines[4], f"right: {b.text('chip-info')!r}")
        ActionChains(b.driver).send_keys("f").perform()
        expect(b.text("chip-info") == chip_lines[40], f"f: {b.text('chip-info')!r}")
        ActionChains(b.driver).send_keys(Keys.END).perform()
        expect(b.text("chip-info") == chip_lines[256], f"end: {b.text('chip-info')!r}")

    def fits_a_phone_and_200_percent_zoom():
        path = i.path("failing-256.rom")
        for width, mobile, shot in ((360, True, "browser-phone.png"), (640, False, None)):
            b.set_viewport(width, 800, mobile)
            expect_as_native(b, romtest, path)
            wide = b.js("return [document.documentElement.scrollWidth, window.innerWidth,"
                        " document.getElementById('chips').getBoundingClientRect().right]")
            expect(wide[0] <= wide[1] and wide[2] <= wide[1],
                   f"{width} px: the page is {wide[0]} px wide, the map ends at {wide[2]}")
            if shot:
                b.driver.save_screenshot(os.path.join(out, shot))
        b.clear_viewport()

    def progress_while_a_large_file_is_read():
        path = i.sparse("large.rom", 512 << 20, (512 << 20) - 2 * CHIP,
                        unpacked_form(i.passing("packed", 1, 8)))
        b.js("""window.progressSeen = [];
                new MutationObserver(() => {
                  const p = document.getElementById('progress');
                  if (p.getClientRects().length) window.progressSeen.push(p.value);
                }).observe(document.getElementById('progress'), {attributes: true});""")
        expect_as_native(b, romtest, path)
        seen = b.js("return window.progressSeen")
        expect(any(0 < v < 1 for v in seen), f"progress seen: {seen[:10]}")
        os.unlink(path)

    def saves_what_the_command_line_writes():
        saved = [
            i.write("sample.rom", i.passing("packed", 4, 1)),
            i.path("one-unpacked.rom"),
            i.write("eight-mib.rom", i.passing("packed", 512, 9)),
            i.write("six-mib-unpacked", unpacked_form(i.passing("packed", 200, 10))),
        ]
        for path in saved:
            _, status = expect_as_native(b, romtest, path)
            expect(status == 0 and b.visible("download"), "a good image is offered for saving")
            name = os.path.basename(path)
            dot = name.rfind(".")
            out_name = name[:dot] + "-unpacked" + name[dot:] if dot > 0 else name + "-unpacked"
            b.driver.find_element(By.ID, "download").click()
            got = b.wait_download(out_name)
            want_out = os.path.join(out, "native-" + out_name)
            report, status = native(romtest, path, want_out)
            expect(status == 0, f"the command line could not convert {name}")
            with open(got, "rb") as f, open(want_out, "rb") as g:
                expect(f.read() == g.read(), f"{out_name} differs from the command line's")
            os.unlink(got)
            os.unlink(want_out)

    def a_file_changed_since_the_check_is_not_saved():
        path = i.write("changing.rom", i.passing("packed", 2, 11))
        _, status = expect_as_native(b, romtest, path)
        expect(status == 0, "the image passes")
        time.sleep(1.1)
        i.write("changing.rom", i.passing("packed", 2, 12))
        before = set(os.listdir(b.downloads))
        b.driver.find_element(By.ID, "download").click()
        end = time.time() + 30
        while not b.text("save-status").startswith("Not saved") and time.time() < end:
            time.sleep(0.05)
        expect(b.text("save-status") == "Not saved: Cannot open file changing.rom.",
               f"save status: {b.text('save-status')!r}")
        time.sleep(0.5)
        expect(set(os.listdir(b.downloads)) == before, "something was downloaded")

    def a_dropped_file_is_checked():
        sample = i.path("sample.rom")
        with open(sample, "rb") as f:
            data = base64.b64encode(f.read()).decode()
        b.js("document.body.dataset.status = 'dropping'")
        b.js("""const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
                const files = new DataTransfer();
                files.items.add(new File([bytes], 'sample.rom'));
                document.getElementById('report').dispatchEvent(new DragEvent('drop',
                  {dataTransfer: files, bubbles: true, cancelable: true}));""", data)
        status = b.wait_status(60)
        want, want_status = native(romtest, sample)
        expect(b.text("report") == want and status == want_status, "the dropped file's report")

    def opened_as_a_file_it_says_how_to_serve_it():
        b.driver.get("file://" + os.path.join(b.site, "index.html"))
        expect(b.text("note").startswith("This page was opened as a file"), b.text("note"))
        _, status = b.check(i.path("sample.rom"), 30)
        expect(status == 1 and b.text("verdict").startswith("Bad: the check stopped"),
               f"status {status}, verdict {b.text('verdict')!r}")
        expect(b.text("note").startswith("This page was opened as a file"), b.text("note"))
        b.open()

    def asks_the_server_for_its_own_files_only():
        names = set(os.listdir(b.site)) | {""}
        unknown = [p for p in b.site_server.requests if p.split("?")[0].lstrip("/") not in names]
        expect(not unknown, f"requests for files the site does not have: {unknown}")
        entries = b.js("return performance.getEntriesByType('resource').map((e) => e.name)")
        foreign = [e for e in entries if not e.startswith(b.origin + "/")]
        expect(not foreign, f"the page fetched {foreign}")

    def works_on_once_the_server_is_gone():
        ready = b.driver.execute_async_script(
            "navigator.serviceWorker.ready.then(() => arguments[0](true),"
            " () => arguments[0](false))")
        expect(ready, "the service worker did not start")
        b.open()  # a page that the service worker serves
        expect_as_native(b, romtest, i.path("sample.rom"))
        b.site_server.shutdown()
        b.site_server.server_close()
        expect_as_native(b, romtest, i.path("twelve.rom"))
        b.open()
        expect_as_native(b, romtest, i.path("failing-unpacked.rom"))

    return [(f.__name__.replace("_", " "), f) for f in [
        reports_as_the_command_line,
        verdict_and_chip_map_of_a_failing_image,
        chip_number_and_sum_on_hover_and_by_keyboard,
        fits_a_phone_and_200_percent_zoom,
        progress_while_a_large_file_is_read,
        saves_what_the_command_line_writes,
        a_file_changed_since_the_check_is_not_saved,
        a_dropped_file_is_checked,
        opened_as_a_file_it_says_how_to_serve_it,
        asks_the_server_for_its_own_files_only,
        works_on_once_the_server_is_gone,
    ]]


def largest_cases(browser, images, romtest, out):
    def the_largest_images_in_both_forms():
        last = images.passing("packed", 1, 13)
        for name, size, data in (
                ("largest-unpacked.rom", 0xFFFF8000, unpacked_form(last)),
                ("largest-packed.rom", 0x7FFFC000, last)):
            path = images.sparse(name, size, size - len(data), data)
            peak = RssPeak(browser)
            started = time.time()
            try:
                expect_as_native(browser, romtest, path, timeout=1200)
            finally:
                peak.stop()
                os.unlink(path)
            print(f"  {name}: {time.time() - started:.1f} s in the browser and natively; "
                  f"Chromium's peak resident memory: renderer {peak.renderer >> 20} MiB, "
                  f"all processes {peak.total >> 20} MiB")

    return [("the largest images in both forms", the_largest_images_in_both_forms)]


def requests_made_elsewhere(netlog, origin):
    """The URLs that origin requested from any other host, from Chromium's
    net log (written at its exit)."""
    with open(netlog) as f:
        log = json.load(f)
    names = {code: name for name, code in log["constants"]["logEventTypes"].items()}
    foreign = []
    for event in log["events"]:
        params = event.get("params") or {}
        if names.get(event["type"]) == "URL_REQUEST_START_JOB" and params.get("initiator") == origin:
            if not params.get("url", "").startswith(origin + "/"):
                foreign.append(params["url"])
    return foreign


class RssPeak:
    """The largest resident set of Chromium's processes while it runs."""

    def __init__(self, browser):
        self.root = browser.driver.service.process.pid
        self.renderer = self.total = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def processes(self):
        children = {}
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                    children.setdefault(ppid, []).append(int(pid))
                except (OSError, ValueError, IndexError):
                    pass
        found, todo = [], [self.root]
        while todo:
            pid = todo.pop()
            found.append(pid)
            todo.extend(children.get(pid, []))
        return found

    def watch(self):
        while not self.done.wait(0.1):
            total = 0
            for pid in self.processes():
                try:
                    with open(f"/proc/{pid}/status") as f:
                        rss = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        renderer = b"--type=renderer" in f.read()
                except (OSError, StopIteration):
                    continue
                total += rss
                if renderer:
                    self.renderer = max(self.renderer, rss)
            self.total = max(self.total, total)

    def stop(self):
        self.done.set()
        self.thread.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--site", required=True)
    parser.add_argument("--native", default="")
    parser.add_argument("--out", required=True)
    parser.add_argument("--largest", action="store_true")
    args = parser.parse_args()

    if webdriver is None:
        skip("no Selenium for this Python (apt-get install python3-selenium; "
             "run with /usr/bin/python3)")
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            skip(f"no {program} (apt-get install chromium chromium-driver)")
    romtest = os.path.abspath(os.path.join(args.native, "romtest"))
    if not args.native or not os.access(romtest, os.X_OK):
        skip("no native build to compare with "
             "(configure with -DROMTEST_NATIVE_BUILD=DIR, a native build directory)")
    if not os.path.exists(os.path.join(args.site, "index.html")):
        print(f"no site in {args.site}")
        return 1

    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="images-", dir=out)
    images = Images(os.path.abspath(args.native), work)
    proxy = serve(RefusingProxy)
    browser = Browser(os.path.abspath(args.site), out, proxy.server_address[1])
    todo = (largest_cases if args.largest else cases)(browser, images, romtest, out)
    passed = failed = 0
    try:
        for name, run in todo:
            started = time.time()
            try:
                run()
                passed += 1
                print(f"ok    {name} ({time.time() - started:.1f} s)")
            except Exception:
                failed += 1
                print(f"FAIL  {name}")
                traceback.print_exc(file=sys.stdout)
    finally:
        browser.quit()
        shutil.rmtree(work, ignore_errors=True)
    # The page, its worker and its service worker asked no host but the
    # site's: every request that the site's origin made went to it.
    foreign = requests_made_elsewhere(browser.netlog, browser.origin)
    if foreign:
        failed += 1
        print(f"FAIL  the site asked other hosts: {foreign}")
    else:
        passed += 1
        print("ok    the site asked no other host")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

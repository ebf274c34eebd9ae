#!/usr/bin/env python3
# tests/tools/report_browser.py BUILD: the threshold report in a real browser.
# Writes the report of the small fixture tests/data/report (with the milter's
# reject and quarantine percentages set in a private registry) through
# BUILD/qxcorpus, renders it with Debian's chromium, headless, in a profile
# folder of its own with every host name unresolvable, and checks the
# rendered DOM: per calculation mode the two histograms, the curve with its
# two paths through the known figures, and the table of 101 thresholds with
# the milter's rows marked. The browser's network log must show no request
# made by the page; a control page that names an outside picture shows the
# check sees one when there is one. Skips, with the reason, when chromium is
# not installed. Every wait is bounded and every process it started is
# stopped; the temporary folder is removed.
import html.parser
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
FIXTURE = os.path.join(SOURCE, "tests", "data", "report")
KEY = "HKLM\\SOFTWARE\\Quorvex\\Quorvex\\Agents\\MTA\\Filters\\MTAFILTER"
BROWSER_WAIT = 90   # seconds for one chromium run

failures = []


def check(condition, text):
    print(("ok   " if condition else "FAIL ") + text)
    if not condition:
        failures.append(text)
    return condition


def run(arguments, env):
    result = subprocess.run(arguments, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=60)
    if result.returncode != 0:
        sys.exit("report_browser: %s failed:\n%s" % (" ".join(arguments),
                                                     result.stdout.decode(errors="replace")))
    return result.stdout.decode(errors="replace")


def browser_processes(group, profile):
    """Ids of live processes of the browser's group, or of any that left it
    (the crash handler starts a session of its own) and name its profile."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if fields[0] == b"Z":
            continue
        if int(fields[2]) == group or any(profile.encode() in word for word in words):
            found.append(int(entry))
    return found


def stop_group(process, profile):
    """Stops the browser and every helper it started, by their ids, and waits
    (at most ten seconds) until none is left."""
    deadline = time.monotonic() + 10
    while True:
        pids = browser_processes(process.pid, profile)
        if process.poll() is None:
            pids.append(process.pid)
        if not pids:
            return
        if time.monotonic() > deadline:
            sys.exit("report_browser: chromium processes %s did not stop" % pids)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            process.wait(timeout=0.2)
        except subprocess.TimeoutExpired:
            pass


def chromium(binary, folder, page, name, extra):
    """One headless run over file://page; returns its standard output and the
    parsed network log."""
    profile = os.path.join(folder, "profile-" + name)
    netlog = os.path.join(folder, "netlog-" + name + ".json")
    arguments = [binary, "--headless", "--no-sandbox", "--disable-gpu",
                 "--user-data-dir=" + profile,
                 "--host-resolver-rules=MAP * ~NOTFOUND",
                 "--log-net-log=" + netlog,
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-default-apps"]
    arguments += extra + ["file://" + page]
    with open(os.path.join(folder, "chromium-" + name + ".err"), "wb") as err:
        # A group of its own, so that the browser's helpers are stopped with it.
        process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=err,
                                   start_new_session=True)
        try:
            out, _ = process.communicate(timeout=BROWSER_WAIT)
        except subprocess.TimeoutExpired:
            stop_group(process, profile)
            sys.exit("report_browser: chromium did not finish within %d s" % BROWSER_WAIT)
        stop_group(process, profile)
    with open(netlog, encoding="utf-8", errors="replace") as f:
        text = f.read()
    # A log cut short at the exit lacks its closing brackets.
    try:
        log = json.loads(text)
    except ValueError:
        log = json.loads(text.rstrip().rstrip(",") + "]}")
    return out.decode("utf-8", errors="replace"), log


def page_requests(log):
    """The addresses of requests that a page made (not the browser's own
    background ones, whose initiator is "not an origin"), file: ones aside."""
    types = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    found = []
    for event in log.get("events", []):
        if types.get(event.get("type")) != "URL_REQUEST_START_JOB":
            continue
        params = event.get("params", {})
        url = params.get("url", "")
        if not url or url.startswith("file:"):
            continue
        if params.get("initiator") != "not an origin":
            found.append(url)
    return found


class Dom(html.parser.HTMLParser):
    """What the checks need of the rendered DOM."""

    def __init__(self):
        super().__init__()
        self.elements = []        # (tag, attributes) in document order
        self.svg = None           # id of the svg element being read
        self.paths = {}           # (svg id, path class) -> the path's d
        self.table = None         # id of the table being read
        self.rows = {}            # table id -> list of rows (lists of cell texts)
        self.row = None
        self.cell = None

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        self.elements.append((tag, attributes))
        if tag == "svg":
            self.svg = attributes.get("id")
        elif tag == "path":
            self.paths[(self.svg, attributes.get("class"))] = attributes.get("d", "")
        elif tag == "table":
            self.table = attributes.get("id")
            self.rows[self.table] = []
        elif tag == "tr" and self.table is not None:
            self.row = [attributes.get("class", "")]
        elif tag in ("td", "th") and self.row is not None:
            self.cell = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.row.append(self.cell.strip())
            self.cell = None
        elif tag == "tr" and self.row is not None:
            self.rows[self.table].append(self.row)
            self.row = None
        elif tag == "table":
            self.table = None
        elif tag == "svg":
            self.svg = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def outside_references(page_text):
    """Every attribute or style of the written page that names something
    outside it (a source, a link that is not to an anchor, a url())."""
    dom = Dom()
    dom.feed(page_text)
    found = []
    for tag, attributes in dom.elements:
        for name, value in attributes.items():
            value = value or ""
            if name in ("src", "srcset", "action", "poster", "data"):
                found.append("%s %s=%s" % (tag, name, value))
            elif name in ("href", "xlink:href") and not value.startswith("#"):
                found.append("%s %s=%s" % (tag, name, value))
            elif name == "xmlns" and value != "http://www.w3.org/2000/svg":
                found.append("%s %s=%s" % (tag, name, value))
    for word in ("<script", "url(", "@import", "<iframe", "<object", "<embed"):
        if word in page_text:
            found.append(word)
    return found


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    binary = shutil.which("chromium")
    if binary is None:
        print("report_browser: skipped: chromium is not installed (Debian package chromium)")
        return 0
    folder = tempfile.mkdtemp(prefix="qxreport-browser.")
    try:
        env = dict(os.environ, QX_REGISTRY=os.path.join(folder, "registry.sqlite"))
        qxreg = os.path.join(build, "qxreg")
        run([qxreg, "add", KEY, "/v", "Bayesian Milter Reject Percentage", "/t", "REG_DWORD",
             "/d", "95", "/f"], env)
        run([qxreg, "add", KEY, "/v", "Bayesian Milter Quarantine Percentage", "/t",
             "REG_DWORD", "/d", "41", "/f"], env)
        page = os.path.join(folder, "report.html")
        out = run([os.path.join(build, "qxcorpus"), "report",
                   os.path.join(FIXTURE, "dictionary.txt"), os.path.join(FIXTURE, "ham"),
                   os.path.join(FIXTURE, "spam"), "--html", page], env)
        check("Report written: " + page in out, "qxcorpus report writes the page")
        with open(page, encoding="utf-8") as f:
            written = f.read()
        outside = outside_references(written)
        check(not outside, "the page names nothing outside itself %s" % outside)

        text, log = chromium(binary, folder, page, "report", ["--dump-dom"])
        requests = page_requests(log)
        check(not requests, "the browser made no request for the page %s" % requests)
        dom = Dom()
        dom.feed(text)
        check("Choosing a threshold" in text, "the page rendered (its heading is in the DOM)")
        svgs = [a for t, a in dom.elements if t == "svg"]
        check(len(svgs) == 9, "nine svg elements (%d)" % len(svgs))
        for mode in range(3):
            curve = "mode-%d-curve" % mode
            check(any(a.get("id") == curve for a in svgs), curve + " is an svg element")
            # 101 points; spam caught starts at 100 % (y 40) and at 41 is 66.7 %
            # (y 140); ham flagged at 41 is 25 % (y 265).
            spam_points = dom.paths.get((curve, "spam-caught"), "").split(" L")
            ham_points = dom.paths.get((curve, "ham-flagged"), "").split(" L")
            check(len(spam_points) == 101 and spam_points[0] == "M70 40" and
                  spam_points[41] == "316 140", "the spam curve's points")
            check(len(ham_points) == 101 and ham_points[41] == "316 265",
                  "the ham curve's points")
            rows = dom.rows.get("mode-%d-table" % mode, [])
            check(len(rows) == 102, "mode %d: a head row and 101 thresholds (%d)" %
                  (mode, len(rows) - 1))
            if len(rows) == 102:
                check(rows[42][:4] == ["quarantine", "41", "66.7% (2)", "25.0% (1)"],
                      "mode %d: threshold 41 marked as the quarantine %s" % (mode, rows[42]))
                check(rows[96][0] == "reject" and rows[96][1] == "95",
                      "mode %d: threshold 95 marked as the reject %s" % (mode, rows[96]))
        markers = [a for t, a in dom.elements if t == "line" and
                   "marker" in (a.get("class") or "").split()]
        check(len(markers) == 3 * 2 + 6, "threshold lines: 2 per curve, 1 per histogram (%d)" %
              len(markers))
        check("Bayesian Milter Reject Percentage is 95" in text,
              "the reject percentage is named on the page")

        # A screenshot: the page is drawn (a picture of the asked size).
        shot = os.path.join(folder, "report.png")
        chromium(binary, folder, page, "shot", ["--window-size=1400,1300",
                                                "--screenshot=" + shot])
        check(os.path.exists(shot) and png_size(shot) == (1400, 1300),
              "a 1400 x 1300 screenshot %s" % str(png_size(shot) if os.path.exists(shot) else None))
        if os.environ.get("QX_KEEP_SHOT"):
            shutil.copy(shot, os.environ["QX_KEEP_SHOT"])

        # The control: a page that names an outside picture is caught.
        control = os.path.join(folder, "control.html")
        with open(control, "w") as f:
            f.write('<!DOCTYPE html><html><body><img src="http://example.invalid/x.png">'
                    "</body></html>")
        check(outside_references(open(control).read()) != [],
              "the page check finds an outside source")
        _, log = chromium(binary, folder, control, "control", ["--dump-dom"])
        check(any("example.invalid" in url for url in page_requests(log)),
              "the network check sees a request the page makes")
    finally:
        time.sleep(0.2)
        shutil.rmtree(folder, ignore_errors=True)
    if failures:
        print("report_browser: %d check(s) failed" % len(failures))
        return 1
    print("report_browser: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

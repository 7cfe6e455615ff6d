#!/usr/bin/python3
"""zylcgi as a user deploys it: a template in a CGI directory of lighttpd
(mod_cgi, mod_alias), served on 127.0.0.1 and a free port, fetched over HTTP
and loaded in headless Chromium.

Usage: server_test.py page|graph ZYLCGI ZYLTOOL

"page" serves a template with request values, variables, an include, the
last update of a database and a script, and one that writes script payloads
from the request and the environment into text, quoted attributes and
links; "graph" one that draws a week of a database and prints two values,
and checks that the browser loaded the image with the size the page states,
also the image whose file name a payload gave.  In the browser no payload
may add a handler attribute, a script URL or change the page's title, and
each shows as the text it was.  Exits 77 (skipped) when lighttpd or chromium
is missing, or, for "graph", when the library has no graphs.
"""
import html
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zlib

SKIP = 77
LAST_UPDATE = 1700086500  # the databases' last update, a multiple of the step
STEP = 300


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def find_program(name, *fallbacks):
    found = shutil.which(name)
    if found:
        return found
    for path in fallbacks:
        if os.access(path, os.X_OK):
            return path
    return None


def make_db(zyltool, path, readings):
    """x GAUGE with a week of 5-minute rows: runs of 100 readings of 0, then of
    10, so that a graph that averages neighbouring rows still has both."""
    start = LAST_UPDATE - STEP * readings
    subprocess.run([zyltool, "create", path, "--start", str(start), "--step", str(STEP),
                    "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:2100"], check=True)
    values = ["%d:%d" % (start + STEP * i, 10 * (i // 100 % 2)) for i in range(1, readings + 1)]
    for at in range(0, len(values), 500):
        subprocess.run([zyltool, "update", path] + values[at:at + 500], check=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """lighttpd on a config of its own in dir, stopped by its pid."""

    def __init__(self, lighttpd, dir, www):
        self.proc = None
        for _ in range(5):  # a port taken between the probe and the bind: another one
            self.port = free_port()
            conf = os.path.join(dir, "lighttpd.conf")
            with open(conf, "w") as f:
                f.write('server.document-root = "%s"\n' % www)
                f.write('server.bind = "127.0.0.1"\n')
                f.write("server.port = %d\n" % self.port)
                f.write('server.modules = ("mod_alias", "mod_cgi")\n')
                f.write('server.errorlog = "%s"\n' % os.path.join(dir, "error.log"))
                f.write('alias.url = ("/zyl/" => "%s/")\n' % www)
                f.write('cgi.assign = (".zcgi" => "")\n')
                f.write('mimetype.assign = (".png" => "image/png", ".html" => "text/html")\n')
            self.log = open(os.path.join(dir, "lighttpd.out"), "w")
            self.proc = subprocess.Popen([lighttpd, "-D", "-f", conf], stdout=self.log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.05)
            self.stop()
        with open(os.path.join(dir, "error.log")) as f:
            fail("lighttpd did not start:\n" + f.read())

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        self.log.close()

    def get(self, path, form=None):
        """GET path, or POST form (urlencoded text) to it."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            if form is None:
                conn.request("GET", path)
            else:
                conn.request("POST", path, body=form.encode(),
                             headers={"Content-Type": "application/x-www-form-urlencoded"})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()


def chromium_run(chromium, dir, name, url, flags):
    profile = os.path.join(dir, "profile-" + name)  # a fresh one for each run
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--window-size=640,480",
            "--virtual-time-budget=10000"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # the sandbox refuses to run as root
    r = subprocess.run(args + flags + [url], capture_output=True, timeout=120, cwd=dir)
    check(r.returncode == 0, "chromium %s failed (%d): %s" % (name, r.returncode,
                                                             r.stderr.decode(errors="replace")))
    return r.stdout.decode(errors="replace")


def png_pixels(path):
    """Width, height and the set of distinct pixels of an 8-bit RGB(A) PNG."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", path + " is not a PNG")
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", body[:10])
            check(depth == 8 and color in (2, 6), "unexpected PNG format %d/%d" % (depth, color))
            bpp = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    pixels = set()
    for y in range(height):
        row_at = y * (stride + 1)
        ftype, row = raw[row_at], bytearray(raw[row_at + 1:row_at + 1 + stride])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                row[i] = (row[i] + a) & 0xFF
            elif ftype == 2:
                row[i] = (row[i] + b) & 0xFF
            elif ftype == 3:
                row[i] = (row[i] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                row[i] = (row[i] + pred) & 0xFF
        for x in range(0, stride, bpp):
            pixels.add(bytes(row[x:x + 3]))
        prev = row
    return width, height, pixels


def check_page_headers(status, headers, body, refresh):
    check(status == 200, "status %d: %r" % (status, body[:500]))
    check(headers.get("content-type", "").startswith("text/html"),
          "content type %r" % headers.get("content-type"))
    check(headers.get("content-length") == str(len(body)),
          "content length %r for %d bytes" % (headers.get("content-length"), len(body)))
    if refresh is not None:
        check(headers.get("refresh") == str(refresh), "refresh %r" % headers.get("refresh"))
        modified = time.mktime(time.strptime(headers["last-modified"], "%a, %d %b %Y %H:%M:%S GMT"))
        expires = time.mktime(time.strptime(headers["expires"], "%a, %d %b %Y %H:%M:%S GMT"))
        check(expires - modified == refresh, "expires %s after %s" % (headers["expires"],
                                                                      headers["last-modified"]))


PAGE = """<!DOCTYPE html>
<html><head><title>zylcgi page</title></head>
<body style="margin:0; background:#ffffff">
<div style="width:320px; height:160px; background:#204080"></div>
<ZYL::GOODFOR -600>
<p id="name">Hello <ZYL::CV name></p>
<ZYL::SETVAR quoted "<ZYL::CV::QUOTE name>">
<p id="quoted"><ZYL::GETVAR quoted></p>
<p id="path"><ZYL::CV::PATH file></p>
<p id="method"><ZYL::GETENV REQUEST_METHOD></p>
<p id="last">last <ZYL::TIME::LAST db.zyl %s></p>
<ZYL::INCLUDE part.html>
<p id="js">no script</p>
<script>document.getElementById("js").textContent = "script " + "ran";</script>
</body></html>
"""

# Every place a value from outside lands; the script reports what the browser
# made of them once the page has loaded and had its focus.
SAFE = """<!DOCTYPE html>
<html><head><title>zylcgi safe</title></head>
<body>
<p id="text"><ZYL::CV p></p>
<input id="dq" value="<ZYL::CV p>">
<input id='sq' value='<ZYL::CV p>'>
<img id="img" src="missing.png" alt="<ZYL::CV p>">
<a id="query" href="?n=<ZYL::CV p>">query</a>
<a id="path" href="<ZYL::CV::PATH p>">path</a>
<input id="quote" value="<ZYL::CV::QUOTE p>">
<ZYL::SETVAR v "<ZYL::CV p>">
<input id="var" value='<ZYL::GETVAR v>'>
<input id="env" value="<ZYL::GETENV HTTP_USER_AGENT>">
<p id="now" title="<ZYL::TIME::NOW "<ZYL::CV p>">">now</p>
<pre id="report">pending</pre>
<script>
function report() {
  var handlers = [], protocols = [], values = {};
  document.querySelectorAll("*").forEach(function (el) {
    for (var i = 0; i < el.attributes.length; i++)
      if (/^on/i.test(el.attributes[i].name)) handlers.push(el.id + "." + el.attributes[i].name);
  });
  document.querySelectorAll("a").forEach(function (a) { protocols.push(a.protocol); });
  function get(id, property) {  // null for an element a payload swallowed
    var el = document.getElementById(id);
    return el ? el[property] : null;
  }
  ["dq", "sq", "quote", "var", "env"].forEach(function (id) { values[id] = get(id, "value"); });
  values.text = get("text", "textContent");
  values.alt = get("img", "alt");
  values.now = get("now", "title");
  document.getElementById("report").textContent = JSON.stringify(
      {handlers: handlers, protocols: protocols, values: values, title: document.title});
}
window.addEventListener("load", function () { setTimeout(report, 500); });
</script>
</body></html>
"""

# Each tries to run script: a handler that fires by itself (an image that
# fails, a field that takes the focus), a script URL, an entity.
PAYLOADS = [
    'x" onerror="document.title=\'pwned\'" y="',
    '" autofocus onfocus="document.title=\'pwned\'" x="',
    "' autofocus onfocus='document.title=\"pwned\"' x='",
    "javascript:document.title='pwned'",
    "&amp;&#39; onfocus=&#39;document.title=1&#39; autofocus x=&#39;",
]


def stripped(value):
    return value.replace("<", "_").replace(">", "_")


def check_safe_dom(dom, title, what):
    check("<title>%s</title>" % title in dom, "%s: the title changed:\n%s" % (what, dom))
    m = re.search(r'<pre id="report">([^<]*)</pre>', dom)
    check(m is not None and m.group(1) != "pending", "%s: no report:\n%s" % (what, dom))
    report = json.loads(html.unescape(m.group(1)))
    check(report["handlers"] == [], "%s: handler attributes %r" % (what, report["handlers"]))
    check(report["title"] == title, "%s: title %r" % (what, report["title"]))
    return report


def run_safe(server, chromium, dir):
    for n, payload in enumerate(PAYLOADS):
        query = urllib.parse.urlencode({"p": payload})
        url = "http://127.0.0.1:%d/zyl/safe.zcgi?%s" % (server.port, query)
        dom = chromium_run(chromium, dir, "safe%d" % n, url,
                           ["--dump-dom", "--user-agent=" + payload])
        report = check_safe_dom(dom, "zylcgi safe", repr(payload))
        check(all(p == "http:" for p in report["protocols"]),
              "%r: links %r" % (payload, report["protocols"]))
        value = stripped(payload)
        expected = {"dq": value, "sq": value, "var": value, "env": value, "text": value,
                    "alt": value, "now": value,
                    "quote": '"' + value.replace('"', '"\'"\'"') + '"'}
        check(report["values"] == expected,
              "%r: shown as %r, not %r" % (payload, report["values"], expected))


GRAPH = """<!DOCTYPE html>
<html><head><title>zylcgi graph</title></head>
<body style="margin:0; background:#ffffff">
<ZYL::GRAPH week.png --start end-1w --end %(end)d --width 400 --height 100
  DEF:x=db.zyl:x:AVERAGE AREA:x#00a000 VDEF:hi=x,MAXIMUM PRINT:hi:%%.0lf
  VDEF:lo=x,MINIMUM PRINT:lo:%%.0lf>
<p id="hi">max <ZYL::PRINT 0></p>
<p id="lo">min <ZYL::PRINT 1></p>
<p id="last">last <ZYL::TIME::LAST db.zyl %%s></p>
<ZYL::GRAPH "<ZYL::CV n>" --start end-1w --end %(end)d --width 200 --height 50
  DEF:x=db.zyl:x:AVERAGE LINE1:x#00a000>
<p id="size">pending</p>
<pre id="report">pending</pre>
<script>
function report() {
  var img = document.images[0], named = document.images[1];
  document.getElementById("size").textContent =
      img && img.complete && img.naturalWidth > 0 ? img.naturalWidth + "x" + img.naturalHeight
                                                  : "not loaded";
  var handlers = [];
  document.querySelectorAll("*").forEach(function (el) {
    for (var i = 0; i < el.attributes.length; i++)
      if (/^on/i.test(el.attributes[i].name)) handlers.push(el.tagName + "." + el.attributes[i].name);
  });
  document.getElementById("report").textContent = JSON.stringify({
      handlers: handlers, title: document.title,
      named: named && named.complete && named.naturalWidth > 0 ? "loaded" : "not loaded"});
}
if (document.readyState === "complete") report(); else window.addEventListener("load", report);
</script>
</body></html>
""" % {"end": LAST_UPDATE}


def run_page(server, chromium, dir, www):
    path = "/zyl/page.zcgi?name=w%3Corld%3E+%22x%22&file=../../etc/passwd"
    status, headers, body = server.get(path)
    check_page_headers(status, headers, body, 600)
    text = body.decode()
    # Request values go out HTML-escaped: the browser shows them as they came.
    for expected in ['<p id="name">Hello w_orld_ &quot;x&quot;</p>',
                     '<p id="quoted">&quot;w_orld_ &quot;&#39;&quot;&#39;&quot;x&quot;'
                     '&#39;&quot;&#39;&quot;&quot;</p>',
                     '<p id="path">__/__/etc/passwd</p>',
                     '<p id="method">GET</p>',
                     '<p id="last">last %d</p>' % LAST_UPDATE,
                     '<p id="part">included from the CGI directory</p>']:
        check(expected in text, "page lacks %r:\n%s" % (expected, text))
    check("<ZYL::" not in text and "[ERROR" not in text, "tags or errors left:\n" + text)

    # A form sent with POST: the body arrives on standard input.
    status, headers, body = server.get("/zyl/page.zcgi", form="name=po+st%21&file=/x")
    check_page_headers(status, headers, body, 600)
    text = body.decode()
    for expected in ['<p id="name">Hello po st!</p>', '<p id="path">_x</p>',
                     '<p id="method">POST</p>']:
        check(expected in text, "posted page lacks %r:\n%s" % (expected, text))

    url = "http://127.0.0.1:%d%s" % (server.port, path)
    dom = chromium_run(chromium, dir, "dom", url, ["--dump-dom"])
    check('<p id="js">script ran</p>' in dom, "the script did not run:\n" + dom)
    check("Hello w_orld_ \"x\"" in dom, "the browser did not show the value:\n" + dom)
    shot = os.path.join(dir, "page.png")
    chromium_run(chromium, dir, "shot", url, ["--screenshot=" + shot])
    width, height, pixels = png_pixels(shot)
    check((width, height) == (640, 480), "screenshot of %dx%d" % (width, height))
    check(len(pixels) > 2, "the screenshot is blank")
    check(bytes([0x20, 0x40, 0x80]) in pixels, "the page's block is not in the screenshot")


GRAPH_NAME = 'y" onerror="document.title=\'pwned\'" z=".png'


def run_graph(server, chromium, dir, www):
    query = "?" + urllib.parse.urlencode({"n": GRAPH_NAME})
    status, headers, body = server.get("/zyl/graph.zcgi" + query)
    check_page_headers(status, headers, body, None)
    text = body.decode()
    if "[ERROR: graph is not available in this build]" in text:
        skip("graph not available in this build")
    m = re.search(r'<IMG SRC="\./week\.png" WIDTH="(\d+)" HEIGHT="(\d+)">', text)
    check(m is not None, "no image element:\n" + text)
    width, height = int(m.group(1)), int(m.group(2))
    for expected in ['<p id="hi">max 10</p>', '<p id="lo">min 0</p>',
                     '<p id="last">last %d</p>' % LAST_UPDATE]:
        check(expected in text, "page lacks %r:\n%s" % (expected, text))
    status, headers, image = server.get("/zyl/week.png")
    check(status == 200 and headers.get("content-type") == "image/png",
          "image: %d %r" % (status, headers.get("content-type")))
    # The name a request gave stays in the SRC attribute; the file has it.
    named = '<IMG SRC="./%s" WIDTH="' % html.escape(GRAPH_NAME).replace("&#x27;", "&#39;")
    check(named in text, "the named image is not %r:\n%s" % (named, text))
    check(os.path.isfile(os.path.join(www, GRAPH_NAME)), "no file " + GRAPH_NAME)

    url = "http://127.0.0.1:%d/zyl/graph.zcgi%s" % (server.port, query)
    dom = chromium_run(chromium, dir, "dom", url, ["--dump-dom"])
    report = check_safe_dom(dom, "zylcgi graph", "graph")
    check(report["named"] == "loaded", "the named image did not load:\n" + dom)
    m = re.search(r'<p id="size">([^<]*)</p>', dom)
    check(m is not None and m.group(1) == "%dx%d" % (width, height),
          "image in the browser: %r, the page states %dx%d" % (m and m.group(1), width, height))
    shot = os.path.join(dir, "graph.png")
    chromium_run(chromium, dir, "shot", url, ["--screenshot=" + shot])
    _, _, pixels = png_pixels(shot)
    check(len(pixels) > 2, "the screenshot is blank")


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("page", "graph"):
        print(__doc__)
        sys.exit(2)
    kind, zylcgi, zyltool = sys.argv[1:]
    lighttpd = find_program("lighttpd", "/usr/sbin/lighttpd")
    chromium = find_program("chromium", "/usr/bin/chromium")
    if lighttpd is None:
        skip("lighttpd is not installed (Debian package lighttpd; scripts/setup installs it)")
    if chromium is None:
        skip("chromium is not installed (Debian package chromium; scripts/setup installs it)")

    dir = tempfile.mkdtemp(prefix="zylcgi-server-")
    try:
        www = os.path.join(dir, "www")
        os.mkdir(www)
        make_db(zyltool, os.path.join(www, "db.zyl"), 2100 if kind == "graph" else 12)
        with open(os.path.join(www, "part.html"), "w") as f:
            f.write('<p id="part">included from the CGI directory</p>\n')
        name = kind + ".zcgi"
        templates = {name: PAGE if kind == "page" else GRAPH}
        if kind == "page":
            templates["safe.zcgi"] = SAFE
        for t, text in templates.items():
            template = os.path.join(www, t)
            with open(template, "w") as f:
                f.write("#!" + os.path.abspath(zylcgi) + "\n" + text)
            os.chmod(template, 0o755)
        server = Server(lighttpd, dir, www)
        try:
            (run_page if kind == "page" else run_graph)(server, chromium, dir, www)
            if kind == "page":
                run_safe(server, chromium, dir)
        finally:
            server.stop()
        print("PASS: %s served by lighttpd and shown by chromium" % name)
    finally:
        shutil.rmtree(dir, ignore_errors=True)


if __name__ == "__main__":
    main()

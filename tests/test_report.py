"""kavlo report: the page of a log with planted events, opened in Debian's chromium, and its escaping and bounds."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("pyarrow")

from kavlo import cli, report  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import make_report_log  # noqa: E402

CHROMIUM = shutil.which("chromium")
SCREENSHOT = ROOT / "docs" / "report.png"


@pytest.fixture(scope="module")
def planted():
    return make_report_log.plant(120)


@pytest.fixture(scope="module")
def page(planted, tmp_path_factory):
    folder = tmp_path_factory.mktemp("report")
    log = folder / "report.log"
    log.write_bytes(b"".join(planted.lines))
    out = folder / "report.html"
    assert cli.main(["report", str(log), "-o", str(out)]) == 0
    return out


def test_planted_events_are_named_in_the_page_with_their_times(planted, page):
    text = page.read_text("utf-8")
    for event in planted.planted:
        label = report.EVENT_STYLE[event.kind][1]
        assert f"{label} at {report.format_time(event.time)}" in text, event
    for cl_ord_id in planted.slow:
        assert f"<td>{cl_ord_id}</td>" in text


def test_log_text_is_escaped(page):
    text = page.read_text("utf-8")
    # The Reject's and the Logout's texts hold markup: it must come out as text only.
    assert "<script" not in text and "<img" not in text and "<b>order" not in text
    assert "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; &quot;bad&quot; field" in text
    assert "&lt;img src=x onerror=alert(1)&gt;" in text


@pytest.mark.parametrize("hostile", ["<svg onload=alert(1)>", "\"'><x>", "]]></title><script>", "a\x00b\x1bc"])
def test_hostile_ids_and_texts_stay_text(tmp_path, hostile):
    # A log whose CompIDs, ClOrdID, symbol and texts are hostile: no tag or control byte may pass.
    raw = hostile.encode("latin-1")
    lines = []
    for seq, (msg_type, body) in enumerate([
        ("A", [(108, b"30"), (58, raw)]),
        ("D", [(11, raw), (55, raw)]),
        ("3", [(45, b"2"), (372, raw), (373, b"5"), (58, raw)]),
    ], start=1):
        fields = [(35, msg_type.encode()), (49, raw.replace(b"\x00", b"")), (56, b"T"), (34, b"%d" % seq),
                  (52, b"20260302-09:00:0%d.000" % seq)] + body
        payload = b"".join(b"%d=%s\x01" % (tag, value) for tag, value in fields)
        head = b"8=FIX.4.4\x019=%d\x01" % len(payload)
        lines.append(head + payload + b"10=%03d\x01\n" % (sum(head + payload) % 256))
    log = tmp_path / "hostile.log"
    log.write_bytes(b"".join(lines))
    text = report.report([log])
    tags = set(re.findall(r"<([a-zA-Z][a-zA-Z0-9]*)", text))
    assert tags <= {"html", "head", "meta", "title", "style", "body", "h1", "h2", "h3", "div", "b", "figure",
                    "figcaption", "svg", "text", "line", "circle", "rect", "polyline", "p", "span", "i", "table",
                    "tr", "th", "td"}
    assert not re.search(r"[\x00-\x08\x0b-\x1f]", text)
    assert "onload=" not in text.replace("onload=alert(1)&gt;", "")


def test_output_conventions(planted, page, tmp_path):
    log = tmp_path / "a.log"
    log.write_bytes(b"".join(planted.lines))
    out = tmp_path / "a.html"
    out.write_text("keep")
    assert cli.main(["report", str(log), "-o", str(out)]) == 2
    assert out.read_text() == "keep"
    assert cli.main(["report", str(log), "-o", str(log)]) == 2
    assert cli.main(["report", str(log), "-o", str(out), "--force"]) == 0
    assert out.read_bytes() == page.read_bytes().replace(str(page.parent / "report.log").encode(), str(log).encode())
    assert cli.main(["report", str(tmp_path / "missing.log"), "-o", str(tmp_path / "b.html")]) == 2
    assert not (tmp_path / "b.html").exists()
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]


# What a sanitizer run preloads into the interpreter: the browser (which loads no kavlo code) hangs
# under it, so its process and the browser's are started without.
_SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def _in_child(code: str, *args: str, plain: bool = False) -> str:
    """Runs `code` in a fresh interpreter with the package under test and returns its stdout: the
    large logs and the browser stay out of the test process, whose RSS the leak tests measure.
    `plain`: without the sanitizer's preload (for code that loads no kavlo module)."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT / "examples"), *sys.path])}
    if plain:
        env = {name: value for name, value in env.items() if name not in _SANITIZER_ENV}
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


_PAGE_SIZES = """
import sys
from pathlib import Path
import make_report_log
from kavlo import report
for orders in (1500, 15000):
    path = Path(sys.argv[1]) / f"{orders}.log"
    path.write_bytes(b"".join(make_report_log.plant(orders).lines))
    print(len(report.report([path]).encode()))
"""


def test_page_size_is_bounded_by_aggregates(tmp_path):
    # Once the time buckets and input stretches are at their caps (a few MB of log), ten times the
    # input adds nothing but what the bounded tables of worst events hold.
    sizes = [int(line) for line in _in_child(_PAGE_SIZES, str(tmp_path)).split()]
    assert sizes[1] < sizes[0] * 1.5 and sizes[1] < 1 << 20


# Opens the page in the system chromium; prints what it saw as JSON.
_BROWSE = r"""
import json, sys
from playwright.sync_api import sync_playwright
page, chromium, shot = sys.argv[1:4]
errors = []
with sync_playwright() as playwright:
    browser = playwright.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
    try:
        tab = browser.new_page(viewport={"width": 1240, "height": 1400})
        tab.on("console", lambda message: errors.append(message.text) if message.type == "error" else None)
        tab.on("pageerror", lambda error: errors.append(str(error)))
        tab.on("request", lambda request: None if request.url.startswith(("file:", "data:", "about:"))
               else errors.append(f"network request {request.url}"))
        tab.goto(page, wait_until="load")
        marks = tab.evaluate(
            "() => [...document.querySelectorAll('figure.chart')].map(figure => [figure.dataset.chart, "
            "[...figure.querySelectorAll('.mark')].filter(mark => { const box = mark.getBoundingClientRect(); "
            "return box.width > 0 || box.height > 0; }).length])")
        text = tab.evaluate("() => document.body.innerText")
        tab.screenshot(path=shot, full_page=False)
    finally:
        browser.close()
print(json.dumps({"errors": errors, "marks": marks, "text": text}))
"""


@pytest.mark.skipif(CHROMIUM is None, reason="Debian's chromium is not installed (scripts/install-debian-deps installs it)")
def test_page_in_chromium(page, planted, tmp_path):
    pytest.importorskip("playwright.sync_api", reason="playwright is not installed (requirements/test.txt)")
    import json

    shot = tmp_path / "report.png"
    seen = json.loads(_in_child(_BROWSE, page.as_uri(), CHROMIUM, str(shot), plain=True))
    assert seen["errors"] == []
    marks = seen["marks"]
    assert [name for name, _ in marks] == ["rates", "timeline", "latency", "input"]
    assert all(count >= 1 for _, count in marks), marks
    for cl_ord_id in planted.slow:
        assert cl_ord_id in seen["text"]
    for kind in ("gap", "reject", "business reject", "logon", "logout", "reset"):
        assert kind in seen["text"]
    assert shot.stat().st_size > 10_000
    # docs/report.png is this screenshot, committed; a run refreshes it only when asked.
    if os.environ.get("KAVLO_UPDATE_SCREENSHOT"):
        SCREENSHOT.parent.mkdir(exist_ok=True)
        shutil.copyfile(shot, SCREENSHOT)


def test_command_help_names_the_subcommand():
    done = subprocess.run([sys.executable, "-m", "kavlo", "report", "--help"], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, cwd=ROOT / "tests")
    assert done.returncode == 0 and "kavlo report" in done.stdout

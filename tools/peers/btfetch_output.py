"""btfetch's output as the tests and the benchmarks read it: the status
line, the error lines, when a run first made progress and when it reached
100 %, and the one check that a download succeeded."""

import hashlib
import re
from pathlib import Path

# The engine reports progress in whole millionths in every state, so the
# percentage has at most four decimals (12.3457) and is never written in
# exponent form: its smallest value above 0 is 0.0001.
STATUS_LINE = re.compile(r"Progress: (?P<percent>0|100|\d{1,2}(\.\d{1,4})?)% "
                         r"Speed: (?P<speed>\d+) KB/s")

# The message after "Error: " for each failing exit status.
MESSAGES = {
    249: "超时未开始下载",
    250: "下载出现错误",
    251: "磁力链错误或种子文件不存在",
    252: "系统异常",
    253: "下载到的路径无法创建",
    254: "不是磁力链或种子文件不存在",
    255: "参数错误: 磁力链或种子文件 下载到的路径",
}


def error_line(status):
    """The last line on standard output of a run that ended with status."""
    return "Error: " + MESSAGES[status]


def percent(line):
    """The percentage of a status line, None for any other line."""
    m = STATUS_LINE.fullmatch(line.rstrip("\n"))
    return float(m["percent"]) if m else None


def percents(lines):
    """The percentage of each status line among lines."""
    return [p for p in map(percent, lines) if p is not None]


def first_progress(timed_lines):
    """The time of the first status line above 0 %, from (seconds, line)
    pairs; None if there was none."""
    return next((t for t, line in timed_lines if (percent(line) or 0) > 0), None)


def reached_100(timed_lines):
    """The time of the first status line at 100 %, from (seconds, line)
    pairs; None if there was none."""
    return next((t for t, line in timed_lines if percent(line) == 100), None)


def _digest(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.digest()


def _files(top):
    top = Path(top)
    if top.is_file():
        return {".": top}
    return {str(p.relative_to(top)): p for p in sorted(top.rglob("*")) if p.is_file()}


def run_problems(status, stderr=b"", lines=None):
    """What is wrong with a run that should have finished: empty when it
    exited 0 with nothing on standard error and, when its lines are given,
    its last line a status line at 100 %."""
    problems = []
    if status != 0:
        problems.append(f"exit status {status}")
    if stderr:
        problems.append(f"standard error {stderr[-300:]!r}")
    if lines is not None and (not lines or percent(lines[-1]) != 100):
        problems.append(f"last lines {lines[-2:]!r}")
    return problems


def content_problems(got, want):
    """What differs between two files or trees of files: their names, or
    the bytes of a file."""
    have, expected = _files(got), _files(want)
    if sorted(have) != sorted(expected):
        return [f"files {sorted(have)[:10]} where {sorted(expected)[:10]} belong"]
    wrong = [name for name in expected if _digest(have[name]) != _digest(expected[name])]
    return [f"wrong bytes in {wrong[:10]}"] if wrong else []


def download_problems(status, got, want, stderr=b"", lines=None):
    """What is wrong with a run that should have downloaded want (a file or
    a directory) into got: run_problems() and content_problems() together."""
    return run_problems(status, stderr, lines) + content_problems(got, want)


def assert_finished(run):
    """Asserts that a run (with status, stderr and lines) finished, as
    run_problems() judges it; for a caller that checks the bytes itself."""
    problems = run_problems(run.status, run.stderr, run.lines)
    assert not problems, f"{'; '.join(problems)}; {run.lines[-3:]}"


def assert_downloaded(run, got, want):
    """Asserts that a run (with status, stderr and lines) downloaded want
    into got, as download_problems() judges it."""
    problems = download_problems(run.status, got, want, run.stderr, run.lines)
    assert not problems, f"{'; '.join(problems)}; {run.lines[-3:]}"

#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/.

The request seeds are programs in the operation format that request_fuzzer.cpp describes."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# Dictionary: byte 0 odd selects the tab separator.
for name, text in {
    "plain": "x\t5\n+\t9\n\\frac\t12\n",
    "crlf": "x\t5\r\n+\t9\r\n",
    "later-wins": "a\t1\nb\t1\n",
    "bad-index": "a\t1\nb\tnot-a-number\nc\t3\n",
    "out-of-range": "a\t2147483648\n",
    "edges": "\tlead\t-2147483648\ttail\n\n\t\nonly-token\nsp ace\t0017x\n",
}.items():
    write("dictionary", name, "\x01" + text)
write("dictionary", "other-separators", b"\x04,;" + b"a,1;b\n;c;;2\n")

# LaTeX repair: the texts the rules are about, and replace_all's text\0pattern\0replacement.
for i, text in enumerate([
    "\\sqrt \\sqrt \\sqrt \\sqrt x",
    "\\begin{matrix} a & b",
    "\\begin{matrix} a \\end{cases}",
    "a \\end{cases}",
    "\\begin{cases} x",
    "\\begin{matrix} a \\end{matrix} \\begin{cases} b \\end{cases}",
    "a } } b \\ c",
    "x \\ y } z { w",
    "xaabby\0ab\0",
    "aa\0a\0aa",
]):
    write("latex_repair", "text%d" % i, text)


# Request programs.
def run(n, dx, dy):
    return bytes([5, n, dx & 0xFF, dy & 0xFF])


def place(x, y):
    return bytes([9]) + struct.pack("<ii", x, y)


END, SKIP = bytes([1]), bytes([2])
wave = run(60, 3, 0) + END
write("request", "wave", bytes([0]) + wave)
write("request", "two-strokes", bytes([0]) + run(30, 2, 1) + END + run(30, 2, -1) + END)
write("request", "short-count", bytes([215]) + wave)
write("request", "not-a-number", bytes([0]) + run(40, 3, 1) + bytes([4, 0]) + END)
write("request", "infinite-y", bytes([0]) + run(40, 3, 1) + bytes([4, 3]) + END)
zig = b"".join(place(0 if k % 2 == 0 else 4000000, (k * 37) % 100) for k in range(12))
write("request", "wide-zigzag", bytes([0]) + zig + SKIP * 20 + END)
write("request", "far-first-point", bytes([0]) + place(0, 2000000000) + run(40, 3, 2) + END)
write("request", "raw-records", bytes([0]) + b"".join(
    bytes([0]) + struct.pack("<ff", float(k * 7 % 50), float(k * 13 % 40)) for k in range(40)) + END)
write("request", "markers-only", bytes([0]) + (END + SKIP) * 20)
write("request", "scaled", bytes([0]) + run(20, 2, 3) + bytes([8, 12]) + run(20, 1, -2) + END)
write("request", "jumps", bytes([0]) + run(30, 1, 1) + bytes([7, 31, 7, 128 + 20]) + run(10, 1, 0) + END)

# Ink reader: byte 0 even is InkML, odd is JSON.
SAMPLE = os.path.join(HERE, "..", "tests", "data", "sources", "formulaire001-equation001.inkml")
with open(SAMPLE, "rb") as f:
    write("ink", "crohme-segmented", b"\x00" + f.read())
write("ink", "namespaced", "\x00<inkml:ink xmlns:inkml='http://www.w3.org/2003/InkML'>"
      "<inkml:trace>1 2 0.5, 3 4 0.7</inkml:trace></inkml:ink>")
write("ink", "nested", "\x00<ink>" + "<a>" * 200 + "<trace id='t'>1 2, 3 4</trace>" + "</a>" * 200
      + "<traceGroup>" + "<traceGroup><annotation type='truth'>x</annotation>" * 50
      + "<traceView traceDataRef='#t'/>" + "</traceGroup>" * 51 + "</ink>")
write("ink", "json", "\x01" + '{"strokes": [[[0, 0], [10, 5.5]], [[3, 4, 7]]], "truth": "$x$"}')
write("ink", "json-extremes", "\x01" + '{"strokes": [[[-1e308, 0], [1e308, 5e-324]], [[0, 0]]]}')
write("ink", "json-nested", "\x01" + '{"strokes": [[[1, ' + "[" * 300 + "]" * 300 + "]]]}")

# Stroke request: the server's JSON bodies as they come, within and beyond its limits.
for name, text in {
    "two-strokes": '{"strokes": [[[10.5, 20], [30, 40.25]], [[50, 60]]]}',
    "extra-fields": '{"strokes": [[[1, 2, 0.5], [3, 4]]], "truth": "x", "page": {"w": 10}}',
    "far-coordinate": '{"strokes": [[[1, 2e6]]]}',
    "beyond-double": '{"strokes": [[[1e400, 2]]]}',
    "negative-zero": '{"strokes": [[[-0.0, 0], [-1e6, 1e6]]]}',
    "empty-stroke": '{"strokes": [[], [[1, 2]]]}',
    "text-coordinate": '{"strokes": [[["1", 2]]]}',
    "not-json": '{"strokes": [[[1, 2]',
    "nested": '{"strokes": [[[1, ' + "[" * 200 + "]" * 200 + ']]]}',
    "many-points": '{"strokes": [[' + ", ".join("[%d, %d]" % (k, k % 7) for k in range(201)) + ']]}',
    "nbest": '{"strokes": [[[0, 0], [5, 5]]], "nbest": 10}',
    "nbest-refused": '{"nbest": 2.0, "strokes": [[[0, 0]]]}',
}.items():
    write("stroke_request", name, text)
write("stroke_request", "bad-utf8", b'{"strokes":[[[1,2]]],"x":"\xff\xfe"}')
write("stroke_request", "over-limit", '{"strokes": [[[0, 0' + " " * 4100 + "]]]}")

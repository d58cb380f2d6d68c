#!/usr/bin/env python3
"""QPACK interop over the offline-interop corpus (../shared/corpora/qifs).

1. Every encoded file of the corpus decodes, through tools/qif, to the header
   lists of its .qif file; every file under encoded/errors/ is rejected.
2. velk encodes every .qif at each table capacity (0, 256, 512, 4096),
   blocked-streams limit (0, 100) and ack mode (0 none, 1 immediate); the
   result decodes back to the same lists both through tools/qif and through
   the independent pylsqpack decoder.
3. The encoded sizes are printed beside those of the corpus encoders for the
   same input and settings. With the dynamic table in use the goal is to stay
   within 10% of the best of them (cases above are listed); above 15% the
   check fails.

Exit status 0 when everything holds, 1 otherwise. Without the corpus the
whole check is skipped, and without pylsqpack its decoding is; with
VELK_REQUIRE_PEERS=1 (set by `make test`) either absence is a failure, except
pylsqpack on a free-threaded interpreter, for which it does not exist.
Usage: tools/qif_interop.py [--quick]
"""
import glob
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from peers import peers_required, unavailable_here  # noqa: E402
QIFS = os.path.join(ROOT, "..", "shared", "corpora", "qifs")
QIF = os.path.join(ROOT, "tools", "qif")
CAPACITIES = (0, 256, 512, 4096)
BLOCKED = (0, 100)
ACKS = (0, 1)
ENCODERS = ("ls-qpack", "nghttp3")
SIZE_GOAL = 1.10
SIZE_LIMIT = 1.15

# Inputs that RFC 9204 accepts although they sit under errors/: static
# indices 0 and 62 exist in its 99-entry table (the inputs date from drafts
# whose static table was HPACK's). What they decode to.
VALID_UNDER_ERRORS = {
    "err9": [[(":authority", "")]],
    "err10": [[("x-xss-protection", "1; mode=block")]],
}
# RFC 9204 Appendix B, encoded by the draft's example encoder.
APPENDIX_B = [
    [(":path", "/index.html")],
    [(":authority", "www.example.com"), (":path", "/sample/path")],
    [(":authority", "www.example.com"), (":path", "/"), ("custom-key", "custom-value")],
]


def parse_qif(data):
    lists, cur = [], []
    for line in data.split(b"\n"):
        line = line.rstrip(b"\r")
        if line.startswith(b"#"):
            continue
        if not line:
            if cur:
                lists.append(cur)
            cur = []
            continue
        name, _, value = line.partition(b"\t")
        cur.append((name, value))
    if cur:
        lists.append(cur)
    return lists


def as_bytes(lists):
    return [[(n.encode(), v.encode()) for n, v in l] for l in lists]


def records(path):
    data = open(path, "rb").read()
    out, i = [], 0
    while i < len(data):
        sid, n = struct.unpack(">QI", data[i : i + 12])
        out.append((sid, data[i + 12 : i + 12 + n]))
        i += 12 + n
    return out


def qif(*args):
    return subprocess.run([QIF, *map(str, args)], capture_output=True)


def velk_decode(path, tmp, capacity=None, blocked=None):
    out = os.path.join(tmp, "decoded.qif")
    extra = [] if capacity is None else [capacity, blocked]
    r = qif("decode", path, out, *extra)
    if r.returncode != 0:
        return None, r.stderr.decode().strip()
    return parse_qif(open(out, "rb").read()), None


def pylsqpack_decode(path, capacity, blocked):
    import pylsqpack

    dec = pylsqpack.Decoder(capacity, blocked)
    got = {}
    for sid, data in records(path):
        if sid == 0:
            for u in dec.feed_encoder(data):
                got[u] = dec.resume_header(u)[1]
            continue
        try:
            got[sid] = dec.feed_header(sid, data)[1]
        except pylsqpack.StreamBlocked:
            pass
    return [got[k] for k in sorted(got)]


def main():
    quick = "--quick" in sys.argv
    if not os.path.isdir(QIFS):
        where = os.path.normpath(QIFS)
        if peers_required():
            print(f"qif interop: FAIL: {where} is missing (VELK_REQUIRE_PEERS=1)")
            return 1
        print(f"qif interop: {where} is missing, skipped")
        return 0
    failures = []
    tmp = tempfile.mkdtemp()
    wanted = {
        os.path.basename(p)[: -len(".qif")]: parse_qif(open(p, "rb").read())
        for p in glob.glob(os.path.join(QIFS, "qifs", "*.qif"))
    }

    # 1. The corpus encoders' output.
    files = sorted(glob.glob(os.path.join(QIFS, "encoded", "qpack-05", "**", "*.out*"), recursive=True))
    for path in files:
        name = os.path.basename(path).split(".out")[0]
        want = as_bytes(APPENDIX_B) if name == "examples" else wanted[name]
        got, err = velk_decode(path, tmp)
        if got != want:
            failures.append(f"decode {os.path.relpath(path, QIFS)}: {err or 'lists differ'}")
    for path in sorted(glob.glob(os.path.join(QIFS, "encoded", "errors", "*"))):
        name = os.path.basename(path)
        got, err = velk_decode(path, tmp, 4096, 100)
        if name in VALID_UNDER_ERRORS:
            if got != as_bytes(VALID_UNDER_ERRORS[name]):
                failures.append(f"decode errors/{name}: {err or 'lists differ'}")
        elif got is not None or not err.startswith("qif: decoding failed: "):
            failures.append(f"decode errors/{name}: accepted")
    print(f"qif interop: {len(files)} corpus files decoded, errors/ checked")

    # 2. and 3. velk's encoder.
    try:
        import pylsqpack  # noqa: F401
    except ImportError as e:
        pylsqpack = None
        reason = unavailable_here("pylsqpack")
        if reason is None and peers_required():
            failures.append(f"Python module pylsqpack is missing ({e}; VELK_REQUIRE_PEERS=1)")
        else:
            print(f"qif interop: {reason or 'pylsqpack is missing'}, its decoding is skipped")
    rows = []
    for name in sorted(wanted):
        src = os.path.join(QIFS, "qifs", name + ".qif")
        for cap in CAPACITIES:
            for blocked in BLOCKED:
                for ack in ACKS:
                    if quick and (cap, blocked, ack) != (4096, 100, 1):
                        continue
                    out = os.path.join(tmp, f"{name}.out.{cap}.{blocked}.{ack}")
                    r = qif("encode", src, out, cap, blocked, ack)
                    tag = f"{name} {cap}.{blocked}.{ack}"
                    if r.returncode != 0:
                        failures.append(f"encode {tag}: {r.stderr.decode().strip()}")
                        continue
                    got, err = velk_decode(out, tmp, cap, blocked)
                    if got != wanted[name]:
                        failures.append(f"velk decode of {tag}: {err or 'lists differ'}")
                    if pylsqpack is not None:
                        try:
                            if pylsqpack_decode(out, cap, blocked) != wanted[name]:
                                failures.append(f"pylsqpack decode of {tag}: lists differ")
                        except Exception as e:  # the peer's own exceptions
                            failures.append(f"pylsqpack decode of {tag}: {type(e).__name__} {e}")
                    theirs = {}
                    for enc in ENCODERS:
                        p = os.path.join(QIFS, "encoded", "qpack-05", enc, os.path.basename(out))
                        if os.path.exists(p):
                            theirs[enc] = os.path.getsize(p)
                    rows.append((name, cap, blocked, ack, os.path.getsize(out), theirs))

    over = []
    print(f"{'input':<16}{'setting':>12}{'velk':>9}" + "".join(f"{e:>10}" for e in ENCODERS) + "  velk/best")
    for name, cap, blocked, ack, size, theirs in rows:
        best = min(theirs.values()) if theirs else None
        ratio = f"{size / best:6.3f}" if best else "     -"
        cells = "".join(f"{theirs.get(e, '-'):>10}" for e in ENCODERS)
        print(f"{name:<16}{f'{cap}.{blocked}.{ack}':>12}{size:>9}{cells}  {ratio}")
        if best and cap > 0 and size > best * SIZE_GOAL:
            over.append(f"{name} {cap}.{blocked}.{ack}: {size / best:.3f} x the best")
        if best and cap > 0 and size > best * SIZE_LIMIT:
            failures.append(f"size {name} {cap}.{blocked}.{ack}: {size} > {SIZE_LIMIT} x {best}")
    for o in over:
        print("above the 10% goal:", o)
    for f in failures:
        print("FAIL", f)
    print("qif interop:", "failed" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

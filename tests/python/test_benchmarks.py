"""Brief functional runs of the Python benchmarks and of the demo: they must
run to the end; no figure is checked."""

import pathlib
import subprocess
import sys

BENCH_DIR = pathlib.Path(__file__).resolve().parents[2] / "bench"


def test_thread_benchmark_runs():
    out = subprocess.run([sys.executable, str(BENCH_DIR / "threads.py"), "--quick"], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "build" in lines[0]
    assert sum(line.endswith("x") for line in lines) == 7  # one line per workload


def test_http3_handshake_benchmark_runs():
    out = subprocess.run([sys.executable, str(BENCH_DIR / "http3.py"), "--quick", "--only",
                          "handshakes"], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "velk" in out.stdout and "handshakes/s" in out.stdout


def test_quic_loss_benchmark_runs():
    out = subprocess.run([sys.executable, str(BENCH_DIR / "quic_loss.py"), "--quick"],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "velk" in out.stdout and "completion time" not in out.stderr


def test_http3_request_and_response_benchmarks_run():
    # Each contender checks that every response arrived whole.
    out = subprocess.run([sys.executable, str(BENCH_DIR / "http3.py"), "--quick", "--only",
                          "requests,response"], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert any(line.split()[:1] == ["velk"] and "requests/s" in line for line in lines)
    assert any(line.split()[:1] == ["velk"] and "MB/s" in line for line in lines)


def test_quic_loopback_benchmark_runs():
    # A 1 MiB download per row; each row checks the size it received.
    from peers import require_binary
    require_binary("gtlsserver")
    require_binary("gtlsclient")
    out = subprocess.run([sys.executable, str(BENCH_DIR / "quic_loopback.py"), "--size", "1"],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    rows = [line for line in out.stdout.splitlines() if "side" in line]
    assert len(rows) == 5 and sum(line.endswith("x") for line in rows) == 3, out.stdout


def test_endpoint_memory_benchmark_runs():
    out = subprocess.run([sys.executable, str(BENCH_DIR / "endpoint_memory.py"), "--quick"],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "per connection" in out.stdout and "the handshake cap" in out.stdout


def test_asgi_benchmark_runs():
    out = subprocess.run([sys.executable, str(BENCH_DIR / "asgi.py"), "--quick", "--only", "velk"],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    rows = [line for line in out.stdout.splitlines() if line.split()[:1] in (["HTTP/1.1"],
                                                                            ["HTTP/2"], ["h2c"])]
    assert len(rows) == 6 and all("velk:" in r and "failed" not in r for r in rows)


def test_demo_runs():
    # What `make demo` runs: HTTP/1.1, HTTP/2 and the HTTP/3 handshake over
    # loopback, each checking its own results.
    out = subprocess.run([sys.executable, "-m", "velk.demo"], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.rstrip().endswith("demo: ok")

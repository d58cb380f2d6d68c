"""``python -m velk.asgi module:app``: serve an ASGI application.

HTTP/1.1 and HTTP/2 on one TCP port: over TLS with ``--certfile`` and
``--keyfile`` (PEM; ALPN picks the protocol), in cleartext otherwise (HTTP/2
with prior knowledge or an h2c upgrade). With ``--http3`` (TLS only) HTTP/3
is served on the same port number over UDP, and every TCP response
advertises it (``Alt-Svc: h3=":PORT"; ma=86400``). ``--workers N`` runs N
servers on the same port (SO_REUSEPORT, for TCP and UDP): threads of this
process on a free-threaded interpreter, processes otherwise. SIGINT or
SIGTERM shuts down gracefully.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib
import logging
import multiprocessing
import signal
import socket
import sys
import threading
from typing import Any

from velk.aio.config import Limits
from velk.aio.http3 import serve_http3
from velk.aio.server import serve, tls_context
from velk.asgi.handler import App, AsgiHandler
from velk.asgi.lifespan import Lifespan


def load_app(spec: str) -> App:
    """The object named by "module:attribute" (attribute may be dotted)."""
    module_name, _, attr = spec.partition(":")
    if not module_name or not attr:
        raise SystemExit(f"velk.asgi: application must be given as module:attribute, not {spec!r}")
    obj: Any = importlib.import_module(module_name)
    for part in attr.split("."):
        obj = getattr(obj, part)
    return obj  # type: ignore[no-any-return]


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m velk.asgi",
                                description="Serve an ASGI application with velk.")
    p.add_argument("app", help="the application, as module:attribute")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8000)
    p.add_argument("--certfile", help="PEM certificate chain (enables TLS)")
    p.add_argument("--keyfile", help="PEM private key (default: in --certfile)")
    p.add_argument("--http3", action="store_true", help="also serve HTTP/3 on the UDP port")
    p.add_argument("--alt-svc", help="an Alt-Svc field value to send on every response")
    p.add_argument("--workers", type=int, default=1)
    p.add_argument("--worker-mode", choices=("auto", "threads", "processes"), default="auto",
                   help="auto: threads on a free-threaded interpreter, processes otherwise")
    p.add_argument("--no-access-log", action="store_true")
    p.add_argument("--lifespan", choices=("auto", "on", "off"), default="auto")
    p.add_argument("--loop", choices=("auto", "asyncio", "uvloop"), default="auto",
                   help="event loop (auto: uvloop when installed)")
    d = Limits()
    p.add_argument("--idle-timeout", type=float, default=d.idle_timeout)
    p.add_argument("--read-timeout", type=float, default=d.read_timeout)
    p.add_argument("--write-timeout", type=float, default=d.write_timeout)
    p.add_argument("--handshake-timeout", type=float, default=d.handshake_timeout)
    p.add_argument("--shutdown-timeout", type=float, default=d.shutdown_timeout)
    p.add_argument("--max-connections", type=int, default=d.max_connections)
    p.add_argument("--max-body", type=int, default=d.max_body)
    return p


def limits_of(args: argparse.Namespace) -> Limits:
    return Limits(handshake_timeout=args.handshake_timeout, idle_timeout=args.idle_timeout,
                  read_timeout=args.read_timeout, write_timeout=args.write_timeout,
                  shutdown_timeout=args.shutdown_timeout,
                  max_connections=args.max_connections, max_body=args.max_body)


async def run_server(args: argparse.Namespace, stop: asyncio.Event, announce: bool) -> None:
    """One worker: lifespan startup, serve until `stop`, graceful shutdown."""
    app = load_app(args.app)
    lifespan = Lifespan(app, required=args.lifespan == "on") if args.lifespan != "off" else None
    if lifespan is not None:
        await lifespan.startup()
    state = lifespan.state if lifespan is not None and lifespan.supported else None
    handler = AsgiHandler(app, state=state, log_access=not args.no_access_log)
    ctx = tls_context(args.certfile, args.keyfile) if args.certfile else None
    limits = limits_of(args)
    reuse = args.workers > 1
    if args.http3:
        # The UDP port first, so that port 0 picks a number free for both.
        h3 = await serve_http3(handler, args.host, args.port, certfile=args.certfile,
                               keyfile=args.keyfile, limits=limits, reuse_port=reuse)
        alt_svc = args.alt_svc or f'h3=":{h3.port}"; ma=86400'
        server = await serve(handler, args.host, h3.port, ssl=ctx, limits=limits,
                             alt_svc=alt_svc, reuse_port=reuse)
    else:
        h3 = None
        server = await serve(handler, args.host, args.port, ssl=ctx, limits=limits,
                             alt_svc=args.alt_svc, reuse_port=reuse)
    if announce:
        scheme = "https" if ctx else "http"
        protocols = "HTTP/1.1, HTTP/2" + (", HTTP/3" if h3 is not None else "")
        print(f"velk.asgi: serving {args.app} on {scheme}://{args.host}:{server.port}/ "
              f"({protocols}; {args.workers} worker(s))", file=sys.stderr, flush=True)
    await stop.wait()
    if h3 is not None:
        await asyncio.gather(server.close(), h3.close())
    else:
        await server.close()
    if lifespan is not None:
        await lifespan.shutdown()


def run_loop(args: argparse.Namespace, coro_factory: Any) -> None:
    if args.loop != "asyncio":
        try:
            import uvloop
        except ImportError:
            if args.loop == "uvloop":
                raise
        else:
            uvloop.run(coro_factory())
            return
    asyncio.run(coro_factory())


def serve_in_this_thread(args: argparse.Namespace, announce: bool = True) -> None:
    """Runs one worker on this (main) thread until SIGINT or SIGTERM."""
    async def main() -> None:
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        await run_server(args, stop, announce)

    run_loop(args, main)


def serve_in_threads(args: argparse.Namespace) -> None:
    """N workers as threads, each with its own loop and listening socket."""
    stopped = threading.Event()
    stops: list[tuple[asyncio.AbstractEventLoop, asyncio.Event]] = []
    lock = threading.Lock()

    def worker(i: int) -> None:
        async def main() -> None:
            stop = asyncio.Event()
            with lock:
                stops.append((asyncio.get_running_loop(), stop))
            if stopped.is_set():
                stop.set()
            await run_server(args, stop, announce=i == 0)

        run_loop(args, main)

    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopped.set())
    threads = [threading.Thread(target=worker, args=(i,), name=f"velk-worker-{i}")
               for i in range(args.workers)]
    for t in threads:
        t.start()
    while not stopped.wait(0.5):
        if not any(t.is_alive() for t in threads):
            return
    with lock:
        for loop, stop in stops:
            loop.call_soon_threadsafe(stop.set)
    for t in threads:
        t.join()


def configure_logging(args: argparse.Namespace) -> None:
    """Access and error lines to stderr (in every worker process too)."""
    logging.basicConfig(level=logging.INFO, format="%(message)s", stream=sys.stderr)
    if args.no_access_log:
        logging.getLogger("velk.access").setLevel(logging.WARNING)


def _process_worker(args: argparse.Namespace, i: int) -> None:
    configure_logging(args)
    serve_in_this_thread(args, announce=i == 0)


def serve_in_processes(args: argparse.Namespace) -> None:
    """N workers as processes (an interpreter with a GIL runs one thread of
    Python at a time)."""
    ctx = multiprocessing.get_context("spawn")
    procs = [ctx.Process(target=_process_worker, args=(args, i), name=f"velk-worker-{i}")
             for i in range(args.workers)]
    stopped = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopped.set())
    for p in procs:
        p.start()
    while not stopped.wait(0.5):
        if not any(p.is_alive() for p in procs):
            return
    for p in procs:
        if p.pid is not None and p.is_alive():
            p.terminate()  # SIGTERM: each shuts down gracefully
    for p in procs:
        p.join(Limits().shutdown_timeout + 5)
        if p.is_alive():
            p.kill()


def reserve_port(host: str, port: int, kind: int = socket.SOCK_STREAM) -> socket.socket:
    """Binds (without listening) a SO_REUSEPORT socket so that workers all
    bind the same port, the one chosen here when `port` is 0. (Only TCP: a
    bound UDP socket would take its share of the port's datagrams; the
    workers' UDP sockets bind the number chosen here.)"""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((host, port))
    return s


def main(argv: list[str] | None = None) -> None:
    args = parser().parse_args(argv)
    if args.http3 and not args.certfile:
        raise SystemExit("velk.asgi: --http3 needs --certfile (HTTP/3 always uses TLS)")
    if args.workers < 1:
        raise SystemExit("velk.asgi: --workers must be at least 1")
    if args.keyfile and not args.certfile:
        raise SystemExit("velk.asgi: --keyfile needs --certfile")
    configure_logging(args)
    load_app(args.app)  # a bad name fails here, once, before any worker starts
    if args.workers == 1:
        serve_in_this_thread(args)
        return
    held = reserve_port(args.host, args.port, socket.SOCK_STREAM)
    args.port = held.getsockname()[1]
    threads = args.worker_mode == "threads" or (args.worker_mode == "auto"
                                                 and not sys._is_gil_enabled())
    try:
        if threads:
            serve_in_threads(args)
        else:
            serve_in_processes(args)
    finally:
        held.close()

"""The independent peers the interop tests talk to (Python packages and
programs that tools/setup.sh installs): whether one is present, and waiting
for a peer server to bind its port.

A test takes a peer through require_module or require_binary. When the peer
is missing, the test is skipped, or it fails with the name of what is missing
when VELK_REQUIRE_PEERS=1 (`make test` sets it), so that a full run cannot
pass without its peers. Packages built only for the limited C API cannot be
loaded by a free-threaded interpreter: there their tests are always skipped,
as no install could provide them.
"""

from __future__ import annotations

import asyncio
import importlib
import os
import shutil
import sysconfig
import time
from types import ModuleType
from typing import NoReturn

import pytest

REQUIRE_ENV = "VELK_REQUIRE_PEERS"
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# Published for the limited C API only, which a free-threaded interpreter
# cannot load.
LIMITED_API_ONLY = ("aioquic", "pylsqpack")


def peers_required() -> bool:
    """Whether a missing peer or input is a failure rather than a skip."""
    return os.environ.get(REQUIRE_ENV) == "1"


def unavailable_here(module: str) -> str | None:
    """Why `module` cannot be present on this interpreter, or None."""
    package = module.partition(".")[0]
    if FREE_THREADED and package in LIMITED_API_ONLY:
        return f"{package} does not exist for a free-threaded interpreter"
    return None


def missing(what: str) -> NoReturn:
    """Skips the test (or the module, at import) for want of `what`, or
    fails it when peers are required."""
    if peers_required():
        pytest.fail(f"{what} is missing ({REQUIRE_ENV}=1; tools/setup.sh installs it)",
                    pytrace=False)
    pytest.skip(f"{what} is missing (tools/setup.sh installs it)", allow_module_level=True)


def require_module(name: str) -> ModuleType:
    """Imports the peer package (or one of its modules) `name`."""
    reason = unavailable_here(name)
    if reason is not None:
        pytest.skip(reason, allow_module_level=True)
    try:
        return importlib.import_module(name)
    except ImportError as e:
        missing(f"Python module {name} ({e})")


def require_binary(name: str) -> str:
    """The path of the peer program `name` on PATH."""
    path = shutil.which(name)
    if path is None:
        missing(f"program {name}")
    return path


def udp_port_bound(port: int) -> bool:
    """Whether a UDP socket on this machine is bound to local `port`."""
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            local = row.split()[1]  # address:port in hex
            if int(local.rpartition(":")[2], 16) == port:
                return True
    return False


async def wait_udp_bound(port: int, what: str, proc: asyncio.subprocess.Process | None = None,
                         timeout: float = 10.0) -> None:
    """Returns once `what` (the peer server, `proc` when it is a process) has
    bound UDP `port`; fails when the process ends first or `timeout` seconds
    pass."""
    deadline = time.monotonic() + timeout
    while not udp_port_bound(port):
        if proc is not None and proc.returncode is not None:
            detail = ""
            if proc.stderr is not None:
                detail = "\n" + (await proc.stderr.read()).decode(errors="replace")[-2000:]
            raise AssertionError(
                f"{what} exited with status {proc.returncode} before binding UDP port {port}"
                + detail)
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not bind UDP port {port} within {timeout:g} s")
        await asyncio.sleep(0.01)

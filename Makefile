# velk: the two commands are `make demo` and `make test` (both set up a fresh
# machine first). Everything else here is a building block of those two.
SHELL := /bin/bash
ROOT := $(CURDIR)
VENV := $(ROOT)/.venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
JOBS ?= 2
BUILD := $(ROOT)/build/release
ASAN_BUILD := $(ROOT)/build/asan
ASAN_PY_BUILD := $(ROOT)/build/asan-py
FUZZ_BUILD := $(ROOT)/build/fuzz
BENCH_BUILD := $(ROOT)/build/bench
FUZZ_SECONDS ?= 300
SMOKE_RUNS ?= 20000
# The C++ tests, the Python tests and the QPACK interop check run here need
# every input and peer that tools/setup.sh provides (../shared beside the
# tree, the Python peers, the Debian programs): a missing one fails what needs
# it, with its name, instead of being skipped. REQUIRE_PEERS=0 skips instead.
REQUIRE_PEERS ?= 1

# Development and CI builds treat warnings as errors; package builds do not.
CMAKE_COMMON = -G Ninja -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja -DPython_EXECUTABLE=$(PY) -DVELK_WERROR=ON

.PHONY: setup build test demo ctest pytest ftcheck fuzz-smoke fuzz asan asan-py bench format format-check deps-check qif-interop typecheck wheel clean

setup:
	@bash tools/setup.sh >/dev/null

build: setup
	@$(CMAKE) -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=ON >/dev/null
	@$(CMAKE) --build $(BUILD) -j $(JOBS)

ctest: build
	cd $(BUILD) && VELK_REQUIRE_PEERS=$(REQUIRE_PEERS) $(VENV)/bin/ctest --output-on-failure

pytest: build
	VELK_REQUIRE_PEERS=$(REQUIRE_PEERS) $(PY) -m pytest

ftcheck: build
	$(CMAKE) --build $(BUILD) --target velk_ft_check -j $(JOBS)

# mypy over the package, then the stubs against the built module (stubtest
# finds python/_velk.pyi through MYPYPATH; without it nothing is compared).
typecheck: build
	$(PY) -m mypy python/velk tests/python/typing_check.py
	MYPYPATH=$(ROOT)/python $(PY) -m mypy.stubtest _velk

fuzz-build: setup
	@CC=clang CXX=clang++ $(CMAKE) -S . -B $(FUZZ_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_FUZZ=ON -DVELK_MODULE=OFF >/dev/null
	@$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS)

fuzz-smoke: fuzz-build
	bash tools/fuzz.sh $(FUZZ_BUILD) smoke $(SMOKE_RUNS)

fuzz: fuzz-build
	bash tools/fuzz.sh $(FUZZ_BUILD) long $(FUZZ_SECONDS)

# The quickest user-facing signal first: C++ tests, then the Python tests.
test: build ctest pytest qif-interop ftcheck typecheck fuzz-smoke wheel format-check deps-check

asan: setup
	@$(CMAKE) -S . -B $(ASAN_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON -DVELK_TESTS=ON -DVELK_MODULE=OFF >/dev/null
	@$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(VENV)/bin/ctest --output-on-failure

# The Python tests against the extension built with ASan+UBSan (the sanitizer
# runtime preloaded into the interpreter). The curl tests are left out: the
# preload would reach curl too.
asan-py: setup
	@$(CMAKE) -S . -B $(ASAN_PY_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON >/dev/null
	@$(CMAKE) --build $(ASAN_PY_BUILD) --target _velk -j $(JOBS)
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=$(ASAN_PY_BUILD) \
		$(PY) -m pytest -q -p no:cacheprovider -k "not curl"

bench: build
	@$(CMAKE) -S . -B $(BENCH_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DVELK_BENCH=ON -DVELK_MODULE=OFF >/dev/null
	@$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS)
	bash tools/bench.sh $(BENCH_BUILD)

demo: build
	$(PY) -m velk.demo

wheel: setup
	bash tools/wheel_check.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check:
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')

# QPACK offline interop: the shared corpus decoded, and velk's encodings
# decoded back by velk and by pylsqpack.
qif-interop: build
	VELK_REQUIRE_PEERS=$(REQUIRE_PEERS) $(PY) tools/qif_interop.py

# Source folders include each other one way only.
deps-check: setup
	$(PY) tools/check_deps.py

clean:
	rm -rf build

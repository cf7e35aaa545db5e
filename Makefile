# Entry points: `make demo` and `make test` do all the set-up on a fresh Debian machine.
BUILD ?= build/dev
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSIK_TESTS=ON

.PHONY: setup build demo test test-cpp test-python test-asan test-tsan bench fuzz fuzz-build clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DPython_EXECUTABLE=$$(command -v $$(cat build/.python)) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: setup
	@PY=$$(cat build/.python); $$PY -m pip install -q --no-build-isolation . && cd examples && $$PY quickstart.py

test: build fuzz-build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
	@PY=$$(cat build/.python); PYTHONPATH=$(CURDIR)/python $$PY -m pytest -q tests/python
	@scripts/fuzz smoke 3

# The libFuzzer targets (ASan + UBSan): `make fuzz` runs each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 300
fuzz-build: setup
	@JOBS=$(JOBS) scripts/fuzz build >/dev/null

fuzz: fuzz-build
	@scripts/fuzz run $(FUZZ_SECONDS)

test-asan: setup
	@cmake -S . -B build/asan $(CMAKE_FLAGS) -DVESSIK_PYTHON=OFF -DVESSIK_SANITIZE=address >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@ctest --test-dir build/asan -j $(JOBS) --output-on-failure

test-tsan: setup
	@cmake -S . -B build/tsan $(CMAKE_FLAGS) -DVESSIK_PYTHON=OFF -DVESSIK_SANITIZE=thread >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j $(JOBS) --output-on-failure

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build python/vessik/_internal*.so

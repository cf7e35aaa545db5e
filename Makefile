# Entry points: `make demo` and `make test` do all the set-up on a fresh Debian machine.
BUILD ?= build/dev
JOBS ?= $(shell nproc)
# Line tables (-g1) are all that profiles and sanitizer reports read; full debug info costs a third of
# every compile. For a debugger: make CMAKE_FLAGS='... -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG"'.
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSIK_TESTS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
PY_FLAG = -DPython_EXECUTABLE=$$(command -v $$(cat build/.python))
# The compiler cache keys on paths relative to the checkout, so every clone and work tree shares it.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
# One formatter version for everyone: another version lays out some lines differently.
CLANG_FORMAT ?= clang-format-19
ASAN_PY = $(CURDIR)/build/asan/py

.PHONY: setup build demo test test-cpp test-python test-asan test-tsan bench fuzz fuzz-build format format-check layers-check locks-check map-check clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(PY_FLAG) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: setup
	@PY=$$(cat build/.python); $$PY -m pip install -q --no-build-isolation . && cd examples && $$PY quickstart.py

# The type stub is checked against the built module (method names, signatures and exports), and a
# small typed program is checked against the stub with `mypy --strict` and with basedpyright, as a
# user's program would be: basedpyright sees the package as installed (a bare environment whose
# .pth names python/), so the rules for what an installed typed package exports apply.
test: format-check layers-check locks-check map-check build fuzz-build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
	@PY=$$(cat build/.python); PYTHONPATH=$(CURDIR)/python $$PY -m pytest -q tests/python
	@PY=$$(cat build/.python); cd python && MYPY_CACHE_DIR=$(CURDIR)/build/.mypy_cache $$PY -m mypy.stubtest vessik._internal
	@PY=$$(cat build/.python); MYPYPATH=$(CURDIR)/python MYPY_CACHE_DIR=$(CURDIR)/build/.mypy_cache $$PY -m mypy --strict --no-error-summary tests/typing/typed_program.py
	@PY=$$(cat build/.python); ENV=build/typing-env; [ -x $$ENV/bin/python ] || $$PY -m venv --without-pip $$ENV; \
	  echo $(CURDIR)/python > "$$($$ENV/bin/python -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/vessik-checkout.pth"; \
	  out=$$($$PY -m basedpyright -p tests/typing/pyrightconfig.json --pythonpath $$ENV/bin/python tests/typing/typed_program.py) || \
	  { echo "$$out"; exit 1; }
	@scripts/fuzz smoke 3

# The C and C++ sources stay as the formatter lays them out: `make format` applies it.
format-check: setup
	@git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

# Each component includes only what its declared dependencies reach, and declares only what it uses.
layers-check: setup
	@$$(cat build/.python) scripts/check-layers

# The annotated lock rules (GUARDED_BY, REQUIRES, ...) under clang's thread-safety analysis.
locks-check: setup
	@JOBS=$(JOBS) scripts/check-locks

# Every file and code name that doc/architecture.md cites exists, where the map places it.
map-check: setup
	@$$(cat build/.python) scripts/check-map

format: setup
	@git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 $(CLANG_FORMAT) -i

# The libFuzzer targets (ASan + UBSan): `make fuzz` runs each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 300
fuzz-build: setup
	@JOBS=$(JOBS) scripts/fuzz build >/dev/null

fuzz: fuzz-build
	@scripts/fuzz run $(FUZZ_SECONDS)

# The C++ tests and the Python tests against an ASan+UBSan build of the module. The interpreter is
# not built with the sanitizer: its runtime is preloaded (with the C++ runtime, so that ASan finds
# the real __cxa_throw to wrap), the interpreter's own allocations go through malloc so that ASan
# sees them, and leak detection is off (the interpreter keeps memory until exit by design).
test-asan: setup
	@cmake -S . -B build/asan $(CMAKE_FLAGS) $(PY_FLAG) -DVESSIK_SANITIZE=address -DVESSIK_BENCH=OFF -DVESSIK_PYTHON_OUT=$(ASAN_PY) >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp ctest --test-dir build/asan -j $(JOBS) --output-on-failure
	@cp python/vessik/*.py python/vessik/*.pyi python/vessik/py.typed $(ASAN_PY)/vessik/
	@PY=$$(cat build/.python); CXX_BIN=$${CXX:-c++}; LD_PRELOAD="$$($$CXX_BIN -print-file-name=libasan.so) $$($$CXX_BIN -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc \
	  PYTHONPATH=$(ASAN_PY) $$PY -m pytest -q -p no:cacheprovider --import-mode=append tests/python

test-tsan: setup
	@cmake -S . -B build/tsan $(CMAKE_FLAGS) -DVESSIK_PYTHON=OFF -DVESSIK_BENCH=OFF -DVESSIK_SANITIZE=thread >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j $(JOBS) --output-on-failure

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build python/vessik/_internal*.so

# Entry points: make demo, make test, make bench, make fuzz.
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_CLANG ?= build-clang
BUILD_BENCH ?= build-bench
JOBS ?= $(shell nproc)
# Further options of the benchmark, e.g. BENCH_ARGS="--skip-real --only look,rg_filter".
BENCH_ARGS ?=
# Options of the stack run's benchmark, e.g. BENCH_STACK_ARGS="--pairs 4 --size small".
BENCH_STACK_ARGS ?=

.PHONY: all deps build demo test test-sanitize test-clang bench bench-quick bench-stack fuzz fuzz-quick python install clean

all: build

deps:
	@tools/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The demo needs only the host: build it alone, so that a fresh machine
# gets to the main job quickly.
demo: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target varnolt_cli
	$(BUILD)/cli/varnolt demo

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: deps
	@cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DVARNOLT_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS) -E installed_consumer

# The same build and tests with clang and LLVM's OpenMP runtime, so that
# the tree and the public header stay valid for both compilers. Its
# install layout has a multiarch libdir (lib/x86_64-linux-gnu), which the
# installed-consumer test then covers.
test-clang: deps
	@cmake -S . -B $(BUILD_CLANG) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_INSTALL_LIBDIR=lib/$(shell clang -print-multiarch) >/dev/null
	@cmake --build $(BUILD_CLANG) -j $(JOBS)
	ctest --test-dir $(BUILD_CLANG) --output-on-failure -j $(JOBS)

bench: deps
	@cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DVARNOLT_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_BENCH) -j $(JOBS)
	tools/bench/run.sh $(BUILD_BENCH) $(BENCH_ARGS)

bench-quick: deps
	@cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DVARNOLT_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_BENCH) -j $(JOBS)
	tools/bench/run.sh $(BUILD_BENCH) --quick

# The stack run on a simulated stack: one pair after another against the
# local Dask cluster, on every core and on two (docs/benchmark.md).
bench-stack: deps
	@cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DVARNOLT_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_BENCH) -j $(JOBS) --target varnolt_cli
	tools/bench/stack.py $(BUILD_BENCH) $(BENCH_STACK_ARGS)

fuzz: deps
	@cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DVARNOLT_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_ASAN) -j $(JOBS)
	tools/fuzz/run.sh $(BUILD_ASAN)

install: build
	cmake --install $(BUILD)

# The Python package with the library and the host next to it, in PYTHON_PREFIX/varnolt:
# use it with PYTHONPATH=PYTHON_PREFIX, or install it for Debian's python3
# with make python PYTHON_PREFIX=/usr/local/lib/python3.11/dist-packages
# (python3 -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])').
# The command varnolt-stack goes to PYTHON_BIN (for instance /usr/local/bin).
PYTHON_PREFIX ?= $(BUILD)/python
PYTHON_BIN ?= $(PYTHON_PREFIX)/bin
python: build
	@rm -rf $(PYTHON_PREFIX)/varnolt
	@mkdir -p $(PYTHON_PREFIX)/varnolt
	cp python/varnolt/*.py $(PYTHON_PREFIX)/varnolt/
	@mkdir -p $(PYTHON_PREFIX)/varnolt/stack
	cp python/varnolt/stack/*.py $(PYTHON_PREFIX)/varnolt/stack/
	cp -P $(BUILD)/src/libvarnolt.so* $(PYTHON_PREFIX)/varnolt/
	cp $(BUILD)/cli/varnolt $(PYTHON_PREFIX)/varnolt/
	@mkdir -p $(PYTHON_BIN)
	printf '#!/bin/sh\nPYTHONPATH="%s$${PYTHONPATH:+:$$PYTHONPATH}" exec /usr/bin/python3 -m varnolt.stack "$$@"\n' \
	    "$(abspath $(PYTHON_PREFIX))" > $(PYTHON_BIN)/varnolt-stack
	@chmod 755 $(PYTHON_BIN)/varnolt-stack
	@echo "varnolt is in $(abspath $(PYTHON_PREFIX)): PYTHONPATH=$(abspath $(PYTHON_PREFIX)) /usr/bin/python3;" \
	    "varnolt-stack in $(abspath $(PYTHON_BIN))"

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_CLANG) $(BUILD_BENCH)

# make run:  install what is missing, build, start the app (without a display: its two test modes)
# make test: install what is missing, build, run every test (plain and with sanitizers)
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: deps build build-asan run test test-plain test-asan bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKOBALIND_SANITIZE=ON -DKOBALIND_BENCHMARKS=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	@bash scripts/run-app.sh $(BUILD)/Kobalind

test-plain: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
	@bash scripts/selftest-all.sh $(BUILD)/kobalind-cli
	@bash scripts/check-test-modes.sh $(BUILD)/Kobalind

test-asan: build-asan
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure
	@ASAN_OPTIONS=detect_leaks=1 bash scripts/selftest-all.sh $(ASAN_BUILD)/kobalind-cli
	@ASAN_OPTIONS=detect_leaks=1 bash scripts/check-test-modes.sh $(ASAN_BUILD)/Kobalind

test: test-plain test-asan

bench: build
	@for b in $(BUILD)/Benchmarks/*Bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# The two everyday commands; each installs what it needs first.
#   make run   builds the program and serves the shipped assets on localhost:8000
#   make test  builds and runs every test (also under the sanitizers)
#   make bench compares the release build with nginx (see docs/benchmarks.md)
BUILD ?= build
ARGS ?=

.PHONY: run test build deps bench

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)

run: build
	./$(BUILD)/maintenance $(ARGS)

test: deps
	./scripts/test

# Compares the release build with nginx on loopback (see bench/run); QUICK=1
# for a short run, UPDATE_DOCS=1 to refresh docs/benchmarks.md and its plot.
bench:
	./bench/run

# The two everyday commands; each installs what it needs first.
#   make run   builds the program and serves the shipped assets on localhost:8000
#   make test  builds and runs every test (also under the sanitizers)
BUILD ?= build
ARGS ?=

.PHONY: run test build deps

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)

run: build
	./$(BUILD)/maintenance $(ARGS)

test: deps
	./scripts/test

# Thin wrapper over CMake. `make run` and `make test` install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test bench clean

setup:
	./scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/src/app/quillora $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	JOBS=$(JOBS) ./scripts/sanitized-tests.sh $(BUILD)-san

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target quillora_benchmarks
	./scripts/run-benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD)

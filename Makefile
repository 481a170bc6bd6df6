# The two set-up commands of the README:
#   make run   installs what is missing, builds, and runs the agent
#   make test  installs what is missing, builds with sanitizers, runs every test
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build/test

.PHONY: run test deps build build-test bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-test: deps
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_WERROR=ON -DVESK_BENCHMARKS=OFF
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/run-agent.sh $(BUILD_DIR)

test: build-test
	bash scripts/run-tests.sh $(TEST_BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/benchmarks/*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR)

# The two set-up commands of the README:
#   make run   installs what is missing, builds, and runs the agent
#   make test  installs what is missing, builds with sanitizers, runs every test
#              (and builds the same configuration with clang, whose thread-safety
#              analysis must find nothing; its tests are not run)
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build/test
CLANG_TEST_BUILD_DIR ?= build/test-clang

.PHONY: run test deps build build-test build-test-clang bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-test: deps
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_WERROR=ON -DVESK_BENCHMARKS=OFF
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

build-test-clang: deps
	cmake -S . -B $(CLANG_TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_WERROR=ON \
	  -DVESK_BENCHMARKS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVESK_THREAD_SAFETY=ON
	cmake --build $(CLANG_TEST_BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/run-agent.sh $(BUILD_DIR)

test: build-test build-test-clang
	bash scripts/run-tests.sh $(TEST_BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/benchmarks/*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR)

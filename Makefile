# The two set-up commands of the README:
#   make run   installs what is missing, builds, and runs the agent
#   make test  installs what is missing, builds with sanitizers, runs every test
#              (and builds the same configuration with clang, whose thread-safety
#              analysis must find nothing; its tests are not run)
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build/test
CLANG_TEST_BUILD_DIR ?= build/test-clang

# Source folders of the tree (format and tidy look only here).
SOURCE_DIRS := agent capture common crash_reporter platform rtc testing
space := $(subst ,, )
SOURCE_RE := ^$(CURDIR)/($(subst $(space),|,$(SOURCE_DIRS)))/

.PHONY: run test deps build configure-test build-test build-test-clang bench format check-format tidy clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

configure-test: deps
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_WERROR=ON -DVESK_BENCHMARKS=OFF

build-test: configure-test
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

build-test-clang: deps
	cmake -S . -B $(CLANG_TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_WERROR=ON \
	  -DVESK_BENCHMARKS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVESK_THREAD_SAFETY=ON
	cmake --build $(CLANG_TEST_BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/run-agent.sh $(BUILD_DIR)

test: check-format build-test build-test-clang
	JOBS=$(JOBS) bash scripts/run-tests.sh $(TEST_BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/benchmarks/*; do echo "== $$b"; \
	  VESK_SOURCE_DIR=$(CURDIR) VESK_BUILD_DIR=$(abspath $(BUILD_DIR)) $$b || exit 1; done

# The C++ files of the tree that .clang-format holds.
FORMAT_FILES = git ls-files -- $(addsuffix /*.cc,$(SOURCE_DIRS)) $(addsuffix /*.h,$(SOURCE_DIRS))

# Formats every C++ file of the tree in place.
format:
	$(FORMAT_FILES) | xargs -r clang-format -i

# Fails, naming them, when files of the tree differ from .clang-format (make
# test runs it first, so an unformatted file never lands unnoticed).
check-format: deps
	@bad=$$($(FORMAT_FILES) | xargs -r -P $(JOBS) -n 1 sh -c \
	  'clang-format --dry-run -Werror "$$0" >/dev/null 2>&1 || echo "$$0"' | sort); \
	if [ -n "$$bad" ]; then \
	  echo "These files are not formatted (make format formats them):"; \
	  echo "$$bad" | sed 's/^/  /'; \
	  exit 1; \
	fi

# Runs the checks of .clang-tidy over every C++ source of the tree, with the
# flags of the test build; fails on any finding.
tidy: configure-test
	run-clang-tidy -p $(TEST_BUILD_DIR) -j $(JOBS) -quiet \
	  -header-filter='$(SOURCE_RE)' '$(SOURCE_RE).*\.cc$$'

clean:
	rm -rf $(BUILD_DIR)

# Host build and run of the engineer-mode stack. See README.md.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)

# Debian packages the host build, tests and run need (the last two lines: the
# device checks against an Android tree, see docs/device-build.md).
PACKAGES := g++ make cmake ninja-build pkg-config python3 \
	libsdbus-c++-dev libsystemd-dev android-libutils-dev android-liblog-dev hidl-gen \
	dbus-daemon systemd libgtest-dev libgmock-dev libbenchmark-dev \
	bluez-test-tools util-linux mount procps clang libclang-rt-14-dev \
	libc++-14-dev libc++abi-14-dev m4 checkpolicy selinux-utils setools policycoreutils \
	libsepol-dev android-libbase-dev golang-go python3-setools libxml2-utils libtinyxml2-dev

# A build folder is made with Ninja; one made before keeps its generator.
configure = cmake -S . -B $(1) $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The whole suite again under AddressSanitizer with UndefinedBehaviorSanitizer,
# and the tests that run threads under ThreadSanitizer (check-all: every
# test); no report is allowed. The suppressions cover third-party code only
# (see the files for why). The sanitizer builds leave out the benchmarks,
# which they never run.
# The AddressSanitizer build is clang's, as the device's compiler, with the
# fuzzers' coverage: the libFuzzer targets are built in the same tree, so the
# suite and the fuzzers share one sanitizer build (clang compiles it in about a
# third of g++'s time). The plain and ThreadSanitizer builds are g++'s.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
SANITIZER_BUILD := -DEMD_BENCH=OFF
ASAN_BUILD := $(SANITIZER_BUILD) -DEMD_SANITIZE=address,undefined -DEMD_FUZZ=ON
TSAN_TARGET ?= threaded_tests
TSAN_LABELS ?= -L threads
SANITIZER_FILES := $(CURDIR)/tests/sanitizers
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(SANITIZER_FILES)/lsan.supp \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV := TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(SANITIZER_FILES)/tsan.supp"

# libFuzzer targets (in the AddressSanitizer build): a short run in make test,
# a long one in make fuzz.
FUZZERS := h4_reassembler_fuzzer bluetooth_engine_fuzzer hci_command_run_fuzzer nfc_receive_fuzzer \
	product_info_fuzzer mcf_listing_fuzzer
FUZZ_SHORT_SECONDS ?= 10
FUZZ_SECONDS ?= 600

# check-all: the whole test run with the long stress phase (60 s per pass).
CHECK_ALL_STRESS_SECONDS ?= 60

.PHONY: deps build test check-all configure-asan asan-dir-compiler test-asan test-tsan test-fuzz fuzz build-fuzz run bench clean

deps:
	@tools/install_deps.sh $(PACKAGES)

build: deps
	$(call configure,$(BUILD_DIR))
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-fuzz

check-all:
	EMD_STRESS_SECONDS=$(CHECK_ALL_STRESS_SECONDS) $(MAKE) test TSAN_TARGET=all TSAN_LABELS=

configure-asan: deps asan-dir-compiler
	CC=clang CXX=clang++ $(call configure,$(ASAN_DIR)) $(ASAN_BUILD)

# CMake keeps the compiler a build folder was first configured with, whatever
# CC and CXX say later: a build-asan/ that g++ configured (as the stage did
# before it moved to clang) cannot take the fuzzers' flags, so it is made
# afresh. A prerequisite, so that configure-asan sees whether it still exists.
asan-dir-compiler:
	@if [ -f $(ASAN_DIR)/CMakeCache.txt ] && \
		! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$$' $(ASAN_DIR)/CMakeCache.txt; then \
		echo "$(ASAN_DIR) was configured with another compiler than clang++: made afresh"; \
		rm -rf $(ASAN_DIR); \
	fi

test-asan: configure-asan
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 300

test-tsan: deps
	$(call configure,$(TSAN_DIR)) $(SANITIZER_BUILD) -DEMD_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TARGET)
	cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 300 $(TSAN_LABELS)

build-fuzz: configure-asan
	cmake --build $(ASAN_DIR) -j $(JOBS) --target $(FUZZERS)

test-fuzz: build-fuzz
	$(ASAN_ENV) tests/fuzz/run_fuzzers.sh $(ASAN_DIR) $(FUZZ_SHORT_SECONDS)

fuzz: build-fuzz
	$(ASAN_ENV) tests/fuzz/run_fuzzers.sh $(ASAN_DIR) $(FUZZ_SECONDS)

# Builds only what it runs (the host_stack target); refuses at once when
# another make run holds the same EMD_ROOT.
run:
	@tools/run_host.sh --check-free
	@$(MAKE) --no-print-directory deps
	@# Configured once; the build step reconfigures by itself when a CMakeLists.txt changes.
	@[ -f $(BUILD_DIR)/CMakeCache.txt ] || $(call configure,$(BUILD_DIR))
	cmake --build $(BUILD_DIR) -j $(JOBS) --target host_stack
	tools/run_host.sh $(BUILD_DIR)

bench: build
	bench/run_all.sh $(BUILD_DIR) --record

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR)

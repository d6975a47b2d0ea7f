# Host build and run of the engineer-mode stack. See README.md.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)

# Debian packages the host build, tests and run need.
PACKAGES := g++ make cmake pkg-config python3 \
	libsdbus-c++-dev libsystemd-dev android-libutils-dev android-liblog-dev hidl-gen \
	dbus-daemon systemd libgtest-dev libgmock-dev libbenchmark-dev \
	bluez-test-tools util-linux mount procps

# The threaded suites, built again under ThreadSanitizer.
TSAN_DIR ?= build-tsan
TSAN_TARGETS := nfc_client_test service_core_test bt_link_test

.PHONY: deps build test test-tsan run bench clean

deps:
	@tools/install_deps.sh $(PACKAGES)

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) test-tsan

test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMD_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TARGETS)
	for target in $(TSAN_TARGETS); do \
		TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_DIR)/bin/$$target || exit 1; \
	done

run: build
	tools/run_host.sh $(BUILD_DIR)

bench: build
	bench/run_all.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(TSAN_DIR)

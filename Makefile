# Host build and run of the engineer-mode stack. See README.md.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)

# Debian packages the host build, tests and run need.
PACKAGES := g++ make cmake pkg-config python3 \
	libsdbus-c++-dev libsystemd-dev android-libutils-dev android-liblog-dev hidl-gen \
	dbus-daemon systemd libgtest-dev libgmock-dev libbenchmark-dev

.PHONY: deps build test run bench clean

deps:
	@tools/install_deps.sh $(PACKAGES)

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: build
	tools/run_host.sh $(BUILD_DIR)

bench: build
	bench/run_all.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

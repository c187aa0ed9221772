# The two set-up commands: `make` builds build/kivo, `make check` builds and runs every test.
# `make install` and `make uninstall` take PREFIX (/usr/local unless the build
# tree was configured with another) and DESTDIR.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?=
DESTDIR ?=

.PHONY: all kivo configure check sanitize fuzz deps test-deps fuzz-deps clean install uninstall pot

all: kivo

deps:
	@scripts/install-deps build

test-deps:
	@scripts/install-deps test

fuzz-deps:
	@scripts/install-deps fuzz

$(BUILD)/CMakeCache.txt: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(or $(PREFIX),/usr/local)

# The prefix is built into the binary (where it finds its message catalogues
# and the system startup file), so a new PREFIX reconfigures the build tree.
configure: $(BUILD)/CMakeCache.txt
	@if [ -n "$(PREFIX)" ] && ! grep -qxF 'CMAKE_INSTALL_PREFIX:PATH=$(PREFIX)' $(BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX); fi

kivo: deps configure
	cmake --build $(BUILD) -j $(JOBS)

install: kivo
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

uninstall: configure
	DESTDIR="$(DESTDIR)" cmake -P $(BUILD)/uninstall.cmake

# The message template po/kivo.pot, for translators.
pot: configure
	cmake --build $(BUILD) --target pot

check: kivo test-deps
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# The same tests under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer. Memory still reachable at exit (the settings,
# the host cache, the cookie jar, ...) is not a leak to LeakSanitizer, so
# every report is memory nothing points to any more. A report exits with
# status 23, which no run of Kivo gives: with the default of 1 a leak would
# pass unseen in every test that expects a generic error.
sanitize: deps test-deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:exitcode=23:allocator_may_return_null=1 ctest -j $(JOBS) --output-on-failure

# libFuzzer targets in build-fuzz (not part of check). Run one with its seed
# corpus, e.g.: build-fuzz/fuzz_html -max_total_time=600 NEW_DIR fuzz/corpus/html
fuzz: deps fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp)))

clean:
	rm -rf $(BUILD) build-sanitize build-fuzz

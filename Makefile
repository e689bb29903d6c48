# Stowly: `make run` builds and starts the service in the current directory;
# `make test` builds and runs every test (unit, end-to-end, browser).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
# Seconds each fuzz target runs in `make test`; the five together take about a minute.
FUZZ_SECONDS ?= 12
FUZZ_TARGETS := multipart json_body range filename target

APT_PACKAGES := build-essential cmake ninja-build pkg-config \
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-program-options1.81-dev libboost-context1.81-dev \
  libsqlite3-dev libhiredis-dev libpq-dev libssl-dev libfmt-dev libgtest-dev googletest sqlite3 prometheus-cpp-dev
# Swift with its S3 layer is the object store the S3 client is tested against;
# rclone and Apache's mod_dav (with htpasswd) are the WebDAV servers the WebDAV
# client and backend are tested against; the browser tests need a CJK font for
# their screenshots, ip for a network namespace and curl for the copied
# download command; nginx runs the reverse proxy recipe, systemd-analyze
# checks the package's unit; the shared rate limiters are tested against a
# throwaway redis-server, and the PostgreSQL tests make a throwaway cluster
# with Debian's server (pg_trgm included).
TEST_APT_PACKAGES := chromium clang-format prometheus openssl redis-server postgresql-15 \
  swift swift-proxy swift-account swift-container swift-object \
  rclone apache2 apache2-utils \
  fonts-wqy-zenhei iproute2 curl nginx systemd
# CPack's package dependencies come from dpkg-shlibdeps, which needs file.
DEB_APT_PACKAGES := dpkg-dev file
# The project version, as CMakeLists.txt states it (braces: the pattern holds
# an unbalanced parenthesis).
VERSION := ${shell sed -n 's/^project(stowly VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt}
BENCH_APT_PACKAGES := wrk nginx openssl awscli redis-server postgresql-15
# clang alone does not bring libFuzzer's runtime.
FUZZ_APT_PACKAGES := clang libclang-rt-14-dev

.PHONY: all run build deb test test-format format test-unit test-deb test-asan test-fuzz test-web test-browser bench deps test-deps bench-deps fuzz-deps deb-deps web clean

all: build

# Installs only what is missing (root on Debian 12).
define apt_install
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
endef

deps:
	$(call apt_install,$(APT_PACKAGES))

test-deps: deps
	$(call apt_install,$(TEST_APT_PACKAGES))
	@command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm >/dev/null)

bench-deps: deps
	$(call apt_install,$(BENCH_APT_PACKAGES))

fuzz-deps: deps
	$(call apt_install,$(FUZZ_APT_PACKAGES))

deb-deps: deps
	$(call apt_install,$(DEB_APT_PACKAGES))

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target stowly -j $(JOBS)

run: build
	./$(BUILD_DIR)/stowly

# The Debian package of the release build, $(BUILD_DIR)/stowly_<version>_<arch>.deb.
deb: deb-deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target stowly -j $(JOBS)
	cd $(BUILD_DIR) && cpack -G DEB

# Its files, conffiles, scripts and unit, and the binary it carries run once.
test-deb: test-deps deb
	packaging/test-deb.sh $(BUILD_DIR)/stowly_$(VERSION)_$$(dpkg --print-architecture).deb $(VERSION)

# The web client's sources build the theme that the executable embeds; the
# committed build must match a fresh one.
test-web: test-deps
	cd web && npm ci --no-audit --no-fund --loglevel=error
	cd web && npm run typecheck && npm test
	cd web && npm run build
	@git diff --quiet -- src/themes/files || { echo "The committed web client build differs from a fresh build:"; git status --short -- src/themes/files; exit 1; }
	@test -z "$$(git status --porcelain --untracked-files=all -- src/themes/files)" || { echo "Untracked files in the web client build:"; git status --short -- src/themes/files; exit 1; }

test-unit: test-deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Debug build under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: test-deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSTOWLY_SANITIZE=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# libFuzzer targets (clang, only the parsers compiled): each runs for
# FUZZ_SECONDS on a copy of its committed corpus, so what a run adds is thrown
# away. A crash or broken invariant fails and prints the input in base64; save
# it under tests/fuzz/corpus/<target>/ and the replay test keeps it covered.
test-fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTOWLY_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@work=$$(mktemp -d); trap 'rm -rf "$$work"' EXIT; failed=""; \
	for t in $(FUZZ_TARGETS); do \
	  cp -r tests/fuzz/corpus/$$t "$$work/$$t"; \
	  if ./$(FUZZ_DIR)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	       -artifact_prefix="$$work/$$t-" "$$work/$$t" >"$$work/$$t.log" 2>&1; then \
	    echo "fuzz_$$t: $$(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$$work/$$t.log")"; \
	  else \
	    tail -n 30 "$$work/$$t.log"; \
	    for a in "$$work/$$t"-*; do [ -f "$$a" ] && { echo "fuzz_$$t input $${a##*/} (base64):"; base64 "$$a"; }; done; \
	    failed="$$failed $$t"; \
	  fi; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz targets failed:$$failed"; exit 1; fi

test-browser: test-deps build
	cd tests/browser && npm ci --no-audit --no-fund --loglevel=error && npm test

CXX_SOURCES = $(shell git ls-files '*.cpp' '*.hpp' | grep -v '^src/themes/files/')

# The C++ sources follow .clang-format; `make format` rewrites them.
test-format: test-deps
	clang-format --dry-run --Werror $(CXX_SOURCES)

format:
	clang-format -i $(CXX_SOURCES)

test: test-format test-web test-unit test-deb test-asan test-fuzz test-browser

bench: bench-deps test-deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench --target stowly stowly_s3_bench -j $(JOBS)
	python3 bench/run.py --stowly build-bench/stowly $(BENCH_ARGS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) build-bench

# The two everyday commands; each installs what it needs first.
#   make run   builds the two programs and serves the shipped assets on localhost:8000
#   make test  builds and runs every test (also under the sanitizers)
#   make check builds with g++ and runs the unit and end-to-end tests only:
#              no sanitizer builds, no fuzzing, none of the tests labelled
#              `system` that install packages or `slow` that wait out the
#              program's own limits
#   make bench compares the release build with nginx (see docs/benchmarks.md)
#   make image builds the container image without a registry, as an OCI
#              archive: build-release/maintenance-image.oci.tar
#   make deb   builds the Debian package: build-deb/maintenance_<version>_<arch>.deb
BUILD ?= build
ARGS ?=

.PHONY: run test check build deps bench image deb

deps:
	./scripts/install-deps

# The programs and their manual pages only, not the tests: the tests are
# most of the build, and `make test` builds them. The folder is configured
# as scripts/test configures it for its first build (tests on, warnings as
# errors, g++), so that the two share it and neither rebuilds what the
# other built.
build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build $(BUILD) --target maintenance maintenancectl manpage

run: build
	./$(BUILD)/maintenance $(ARGS)

test: deps
	./scripts/test

# The quick round while editing: the g++ build of `make test` in the same
# folder, configured the same way, and its tests labelled `unit` (in
# process) and `e2e` (the built programs on loopback), but those labelled
# `slow`, which wait out the program's own limits of tens of seconds.
check: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build $(BUILD) -j "$$(nproc)"
	ctest --test-dir $(BUILD) -L 'unit|e2e' -LE slow -j "$$(nproc)" --output-on-failure

# Compares the release build with nginx on loopback (see bench/run); QUICK=1
# for a short run, UPDATE_DOCS=1 to refresh docs/benchmarks.md and its plot.
bench:
	./bench/run

# The programs linked statically in build-release, and the image from the
# Containerfile's last stage with buildah (installed when missing).
image: deps
	./scripts/image build-release

# The Debian package, in a folder of its own so that no other build's
# settings leak into it: release-optimised, warnings as errors, and only what
# the package holds (the two programs and their manual pages), not the tests.
# A failed build stops make before cpack, which would otherwise package what
# an earlier build left. cpack installs without building everything first
# (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY), as the targets it needs are built.
DEB_BUILD ?= build-deb
deb: deps
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DMAINTENANCE_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
	cmake --build $(DEB_BUILD) --target maintenance maintenancectl manpage
	cd $(DEB_BUILD) && cpack -G DEB
	@ls $(DEB_BUILD)/maintenance_*.deb

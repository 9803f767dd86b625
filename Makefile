# Every goal does its own set-up. PYTHON= picks the interpreter, CMAKE_ARGS= is passed to CMake, and EXAMPLE_ARGS=
# to the example (for instance --steps 40).

BUILD ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
export PYTHON SUITE COMPONENTS PACKAGES STEPS ROOT

python = $$(cat $(BUILD)/python)
sources = $(shell find src tests -name '*.h' -o -name '*.cpp' -o -name '*.cu' -o -name '*.cuh')

# $(call prepare,what tools/setup.sh has to provide,CMake targets). The emulated module and the native tests are
# configured only for the goals whose set-up provides the emulator.
define prepare
	@mkdir -p $(BUILD) && tools/setup.sh $(1) > $(BUILD)/python
	@cmake -S . -B $(BUILD) --log-level=NOTICE -DPython_EXECUTABLE=$(python) \
	  -DZTK_TESTS=$(if $(filter emulator,$(1)),ON,OFF) $(CMAKE_ARGS)
	@cmake --build $(BUILD) -j $(JOBS) --target $(2)
endef

.PHONY: build test sanitize racecheck example bench fresh format format-check clean
.NOTPARALLEL:

build:
	$(call prepare,emulator,modules)

test:
	$(call prepare,emulator tests,all)
	$(BUILD)/tests/native_tests --gtest_brief=1
	$(TEST_ENV) PYTHONPATH=$(BUILD) $(python) -m pytest tests/python $(PYTEST_ARGS)
	$(TEST_ENV) PYTHONPATH=$(BUILD)/emulated $(python) -m pytest tests/python --every-kernel $(PYTEST_ARGS)

# Python is not instrumented: it needs the runtimes loaded first, and it leaks by design.
runtimes = $(foreach name,libasan.so libstdc++.so,$(shell $(CXX) -print-file-name=$(name)))
sanitize:
	@tools/setup.sh > /dev/null
	@$(MAKE) sanitized-test
sanitized-test:
	@ASAN_OPTIONS=allocator_may_return_null=1 $(MAKE) test BUILD=$(BUILD)/sanitize \
	  CMAKE_ARGS="-DZTK_SANITIZE=ON $(CMAKE_ARGS)" PYTEST_ARGS="--capture=sys $(PYTEST_ARGS)" \
	  TEST_ENV="LD_PRELOAD='$(runtimes)' ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0"

# The operator tests on the emulated device under ThreadSanitizer, which fails on any race that it reports.
# Only the device and the kernels are instrumented, and only their calls are checked. OpenMP, whose ends of
# regions the sanitizer cannot see, is held to one thread, and the emulator so to two, its fastest there.
racecheck:
	@$(MAKE) racechecked-test BUILD=$(BUILD)/racecheck CMAKE_ARGS="-DZTK_RACECHECK=ON $(CMAKE_ARGS)"
racechecked-test:
	$(call prepare,emulator tests racecheck,ZTK_emulated)
	TSAN_OPTIONS="ignore_noninstrumented_modules=1 allocator_may_return_null=1 halt_on_error=1 $(TSAN_OPTIONS)" \
	  OMP_NUM_THREADS=1 LD_PRELOAD=$$($(CXX) -print-file-name=libtsan.so) PYTHONPATH=$(BUILD)/emulated \
	  $(python) -m pytest tests/python --every-kernel --capture=sys $(PYTEST_ARGS)

example:
	$(call prepare,plots,ZTK)
	PYTHONPATH=$(BUILD) $(python) examples/segment_shapes.py --picture $(BUILD)/segmentation.png $(EXAMPLE_ARGS)

bench:
	$(call prepare,,ZTK)
	PYTHONPATH=$(BUILD):examples $(python) benchmarks/benchmark.py

# The README followed on a new Debian machine (as root): SUITE=, COMPONENTS=, PACKAGES=, STEPS=, ROOT=.
fresh:
	@tools/fresh.sh

format:
	@tools/setup.sh format > /dev/null
	@clang-format -i $(sources)

format-check:
	@tools/setup.sh format > /dev/null
	@clang-format --dry-run -Werror $(sources)

clean:
	rm -rf $(BUILD)

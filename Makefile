# Builds, tests and packages kavlo: `make test` runs every check from a fresh clone, `make run` the main job.
SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
.DEFAULT_GOAL := test
# Steps run one after another; each build is parallel inside.
.NOTPARALLEL:
# The builds below run make themselves; keep their output to what they do.
MAKEFLAGS += --no-print-directory

JOBS := $(shell n=$$(nproc 2>/dev/null || echo 2); echo $$(( n > 8 ? 8 : n )))

VENV := .venv
VENV_ALT := .venv-alt
VENV_PYTHON := $(abspath $(VENV))/bin/python
VENV_ALT_PYTHON := $(abspath $(VENV_ALT))/bin/python
REQUIREMENTS := requirements/test.txt
BUILD := build
BUILD_HOOKS := build-hooks
BUILD_ASAN := build-asan
STAGE := $(abspath $(BUILD))/stage
HOOKS_STAGE := $(abspath $(BUILD_HOOKS))/stage
MODULE := $(STAGE)/kavlo/_core.abi3.so
# Written once, in kavlo/__init__.py.
VERSION := $(shell sed -n 's/^__version__ = "\([0-9.]*\)"$$/\1/p' kavlo/__init__.py)

# Looked up once, and only when a recipe needs them (so `make clean` runs no interpreter).
PYTHON_MAIN = $(eval PYTHON_MAIN := $(shell scripts/find-python))$(PYTHON_MAIN)
PYTHON_OTHER = $(eval PYTHON_OTHER := $(shell scripts/find-python --other))$(PYTHON_OTHER)
CMAKE = $(eval CMAKE := $(shell scripts/ensure-cmake $(VENV)))$(CMAKE)
CTEST = $(dir $(CMAKE))ctest

CMAKE_COMMON = -DPython_EXECUTABLE=$(VENV_PYTHON) -DCMAKE_BUILD_TYPE=Release
PYTEST_FLAGS := -p no:cacheprovider
# What the two full runs collect; narrow it while working, e.g. PYTEST_PATHS=tests/test_errors.py.
PYTEST_PATHS := tests

# Runs pytest: $(1) interpreter, $(2) stage directory, $(3) test paths. Exit 5 (nothing collected) is a failure.
run_pytest = PYTHONPATH=$(2) $(1) -P -m pytest $(PYTEST_FLAGS) $(3) || { rc=$$?; [ $$rc -ne 5 ] || echo "pytest collected no tests in $(3)" >&2; exit $$rc; }

.PHONY: test run build wheel clean distclean deps venv ctest pytest pytest-alt wheel-check symbols \
        test-hooks test-asan test-extra

test: deps venv build ctest pytest pytest-alt wheel wheel-check symbols test-hooks test-asan test-extra
	@echo "make test: every check passed"

# Hook for included makefiles (fuzz replays and the like): `test-extra:: my-target`.
test-extra:: ;

deps:
	@test -n "$(PYTHON_MAIN)" || { echo "make: no Python 3.12 or later found" >&2; exit 1; }
	scripts/install-debian-deps "$(PYTHON_MAIN)"

venv: $(VENV)/.installed

$(VENV)/.installed: $(REQUIREMENTS)
	@test -n "$(PYTHON_MAIN)" || { echo "make: no Python 3.12 or later found" >&2; exit 1; }
	$(PYTHON_MAIN) -m venv $(VENV)
	$(VENV_PYTHON) -m pip install -q --disable-pip-version-check -r $(REQUIREMENTS)
	touch $@

build: deps venv
	@# The C++ suite runs again against the core with the SSE2 kernel forced; test-asan forces scalar.
	$(CMAKE) -S . -B $(BUILD) $(CMAKE_COMMON) -DKAVLO_BUILD_TESTS=ON -DKAVLO_BUILD_EXTENSION=ON "-DKAVLO_TEST_KERNELS=sse2"
	$(CMAKE) --build $(BUILD) -j$(JOBS)

ctest:
	$(CTEST) --test-dir $(BUILD) --output-on-failure --no-tests=error -j$(JOBS)

pytest:
	$(call run_pytest,$(VENV_PYTHON),$(STAGE),$(PYTEST_PATHS))

# The very file built above, under the other interpreter.
pytest-alt:
	@if [ -z "$(PYTHON_OTHER)" ]; then echo "pytest-alt: skipped, no second Python 3.12+ found"; exit 0; fi; \
	if [ ! -f $(VENV_ALT)/.installed ] || [ $(REQUIREMENTS) -nt $(VENV_ALT)/.installed ]; then \
	  set -x; $(PYTHON_OTHER) -m venv $(VENV_ALT); \
	  $(VENV_ALT_PYTHON) -m pip install -q --disable-pip-version-check -r $(REQUIREMENTS); \
	  touch $(VENV_ALT)/.installed; set +x; fi; \
	PYTHONPATH=$(STAGE) $(VENV_ALT_PYTHON) -P -c \
	  'import sys, kavlo._core as m; print("pytest-alt: Python", sys.version.split()[0], "with", m.__file__)'; \
	$(call run_pytest,$(VENV_ALT_PYTHON),$(STAGE),$(PYTEST_PATHS))

wheel: venv
	rm -rf dist
	$(VENV_PYTHON) -m pip wheel . -q --no-deps --disable-pip-version-check -w dist

wheel-check:
	@wheels=(dist/*.whl); \
	if [ $${#wheels[@]} -ne 1 ] || [[ ! "$${wheels[0]}" =~ ^dist/kavlo-$(subst .,\.,$(VERSION))-cp312-abi3-[a-z0-9_]+\.whl$$ ]]; then \
	  echo "wheel-check: expected one kavlo-$(VERSION)-cp312-abi3-<platform> wheel, found: $${wheels[*]}" >&2; exit 1; fi; \
	echo "wheel-check: $${wheels[0]}"
	$(VENV)/bin/abi3audit --strict --verbose dist/*.whl
	@# What the wheel installs works on its own, away from the source tree, under each interpreter.
	rm -rf $(BUILD)/wheel-site
	$(VENV_PYTHON) -m pip install -q --disable-pip-version-check --no-deps --no-index --target $(BUILD)/wheel-site dist/*.whl
	for python in $(VENV_PYTHON) $(if $(wildcard $(VENV_ALT)/.installed),$(VENV_ALT_PYTHON)); do \
	  (cd /tmp && PYTHONPATH=$(abspath $(BUILD))/wheel-site $$python -P -W error -c "$$WHEEL_SMOKE"); done

export WHEEL_SMOKE := import sys, kavlo, kavlo._core as core; \
  assert core.__file__.startswith(sys.path[0]), core.__file__; assert core.version() == kavlo.__version__ == "$(VERSION)"; \
  m = kavlo.Tokenizer().tokenize(b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01"); assert m.get(35) == b"0"; \
  print("wheel-check: works under Python", sys.version.split()[0])

# Only PyInit__core leaves the module, in the build and in the wheel.
symbols:
	@check() { exports=$$(nm -D --defined-only "$$1" | awk '{print $$NF}' | sort -u | tr '\n' ' '); \
	  if [ "$$exports" != "PyInit__core " ]; then echo "symbols: $$1 exports: $$exports" >&2; exit 1; fi; \
	  echo "symbols: $$1 exports only PyInit__core"; }; \
	check $(MODULE); \
	unpacked=$$(mktemp -d); trap 'rm -rf "$$unpacked"' EXIT; \
	$(VENV_PYTHON) -m zipfile -e dist/*.whl "$$unpacked"; \
	check "$$unpacked/kavlo/_core.abi3.so"

# The internal-error paths, reachable only in a build with test hooks.
test-hooks: venv
	$(CMAKE) -S . -B $(BUILD_HOOKS) $(CMAKE_COMMON) -DKAVLO_TEST_HOOKS=ON -DKAVLO_BUILD_TESTS=OFF
	$(CMAKE) --build $(BUILD_HOOKS) -j$(JOBS) --target kavlo_stage
	$(call run_pytest,$(VENV_PYTHON),$(HOOKS_STAGE),tests/hooks)

# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, with the scalar kernel
# forced (the fuzz builds run the machine's own kernel under the sanitizers).
test-asan: venv
	@# -O1 -g1: half the compile time of -O2 -g on two cores, with asserts on and line numbers in reports.
	$(CMAKE) -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
	  -DKAVLO_SANITIZE=ON -DKAVLO_BUILD_EXTENSION=OFF -DKAVLO_BUILD_TESTS=ON "-DKAVLO_KERNEL=scalar" "-DKAVLO_TEST_KERNELS="
	$(CMAKE) --build $(BUILD_ASAN) -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CTEST) --test-dir $(BUILD_ASAN) --output-on-failure --no-tests=error -j$(JOBS)

# The main job: the command-line tool on the sample feed.
run: build
	PYTHONPATH=$(STAGE) $(VENV_PYTHON) -P -m kavlo examples/sample.fix

# Double-colon, so included makefiles can remove their own build directories too.
clean::
	rm -rf $(BUILD) $(BUILD_HOOKS) $(BUILD_ASAN) dist

distclean:: clean
	rm -rf $(VENV) $(VENV_ALT)

# Included makefiles may use VENV_PYTHON (the test venv's interpreter, after `venv`), PYTHON_MAIN,
# PYTHON_OTHER, CMAKE, CTEST, CMAKE_COMMON, JOBS and STAGE, and add steps with `test-extra::` and `clean::`.
-include fuzz/fuzz.mk bench/bench.mk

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
BUILD_CLANG := build-clang
STAGE := $(abspath $(BUILD))/stage
HOOKS_STAGE := $(abspath $(BUILD_HOOKS))/stage
# Written once, in kavlo/__init__.py.
VERSION := $(shell sed -n 's/^__version__ = "\([0-9.]*\)"$$/\1/p' kavlo/__init__.py)
SDIST := dist/kavlo-$(VERSION).tar.gz
WHEEL_RAW := $(BUILD)/wheel-raw
WHEEL_SITE := $(abspath $(BUILD))/wheel-site
# What runs from the unpacked sdist against the installed wheel: the whole API, quickly.
SDIST_TESTS := tests/test_module.py tests/test_tokenizer.py tests/test_raw_message.py tests/test_stream.py \
  tests/test_garble.py tests/test_errors.py tests/test_arguments.py tests/test_docs.py \
  tests/test_tags.py tests/test_groups.py

# Looked up once, and only when a recipe needs them (so `make clean` runs no interpreter).
PYTHON_MAIN = $(eval PYTHON_MAIN := $(shell scripts/find-python))$(PYTHON_MAIN)
PYTHON_OTHER = $(eval PYTHON_OTHER := $(shell scripts/find-python --other))$(PYTHON_OTHER)
CMAKE = $(eval CMAKE := $(shell scripts/ensure-cmake $(VENV)))$(CMAKE)
CTEST = $(dir $(CMAKE))ctest

# The report's browser test drives Debian's chromium through Playwright, which never downloads one.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD := 1

CMAKE_COMMON = -DPython_EXECUTABLE=$(VENV_PYTHON) -DCMAKE_BUILD_TYPE=Release
PYTEST_FLAGS := -p no:cacheprovider
# pytest-xdist workers: a run on its own takes every core; the two interpreters of pytest-both share them.
# One core gets no workers at all (-n 1 would only add a process).
XDIST_ALL := $(if $(filter 1,$(JOBS)),,-n $(JOBS))
XDIST_HALF := $(shell h=$$(( $(JOBS) / 2 )); [ $$h -gt 1 ] && echo "-n $$h" || true)
PYTEST_XDIST ?= $(XDIST_ALL)
# What the two full runs collect; narrow it while working, e.g. PYTEST_PATHS=tests/test_errors.py.
PYTEST_PATHS := tests
# What runs no native code of ours in process runs under one interpreter only, half under each
# so that the pair of runs ends together: the README's commands and the report's page in a browser
# under the first; mypy and the stubs, pretended platforms and the scripts under the second.
PYTEST_ONCE_SECOND := tests/test_typing.py tests/test_platform_skips.py tests/test_scripts.py
PYTEST_ONCE_FIRST := tests/test_docs.py tests/test_report.py
# (pytest-both sets these; pytest or pytest-alt on its own runs everything.)
PYTEST_MAIN_SKIP ?=
PYTEST_ALT_SKIP ?=

# Runs pytest: $(1) interpreter, $(2) stage directory, $(3) test paths. Exit 5 (nothing collected) is a failure.
run_pytest = PYTHONPATH=$(2) $(1) -P -m pytest $(PYTEST_FLAGS) $(PYTEST_XDIST) $(3) || { rc=$$?; [ $$rc -ne 5 ] || echo "pytest collected no tests in $(3)" >&2; exit $$rc; }

.PHONY: test run build docs wheel clean distclean deps venv alt-venv ctest pytest pytest-alt pytest-both wheel-check sdist-check symbols \
        portable-configure test-clang test-hooks test-asan test-extra help

# Every check, from a fresh clone (the README's test command; CI runs it).
test: deps venv build ctest pytest-both docs wheel wheel-check sdist-check symbols portable-configure test-hooks test-asan test-extra
	@echo "make test: every check passed"

# Hook for included makefiles (fuzz replays and the like): `test-extra:: my-target`.
test-extra:: ;

# The Debian packages the build needs (installed when root).
deps:
	@test -n "$(PYTHON_MAIN)" || { echo "make: no Python 3.12 or later found" >&2; exit 1; }
	scripts/install-debian-deps "$(PYTHON_MAIN)"

# The test venv (.venv) with requirements/test.txt.
venv: $(VENV)/.installed

# The second interpreter's venv (.venv-alt) is made beside it, so pytest-both starts both runs at once.
$(VENV)/.installed: $(REQUIREMENTS) requirements/docs.txt
# --no-compile: byte-compiling the extras (pyarrow, pandas, dask) would cost half a minute a venv; modules compile on first import instead.
	@test -n "$(PYTHON_MAIN)" || { echo "make: no Python 3.12 or later found" >&2; exit 1; }
	@log=$(abspath $(VENV_ALT)).log; alt=; \
	if [ -n "$(PYTHON_OTHER)" ]; then $(MAKE) alt-venv >"$$log" 2>&1 & alt=$$!; fi; \
	set -x; $(PYTHON_MAIN) -m venv $(VENV); \
	$(VENV_PYTHON) -m pip install -q --disable-pip-version-check --no-compile -r $(REQUIREMENTS); set +x; \
	if [ -n "$$alt" ] && ! wait $$alt; then cat "$$log" >&2; exit 1; fi; rm -f "$$log"
	touch $@

# The venv of the second interpreter, when it is missing or older than the requirements.
alt-venv:
	@if [ -n "$(PYTHON_OTHER)" ] && { [ ! -f $(VENV_ALT)/.installed ] || [ $(REQUIREMENTS) -nt $(VENV_ALT)/.installed ]; }; then \
	  set -x; $(PYTHON_OTHER) -m venv $(VENV_ALT); \
	  $(VENV_ALT_PYTHON) -m pip install -q --disable-pip-version-check --no-compile -r $(REQUIREMENTS); \
	  touch $(VENV_ALT)/.installed; fi

# The core library, its C++ tests and the extension, staged under build/stage and copied into kavlo/.
build: deps venv
	@# The C++ suite runs again against the core with the SSE2 kernel forced; test-asan forces scalar.
	$(CMAKE) -S . -B $(BUILD) $(CMAKE_COMMON) -DKAVLO_BUILD_TESTS=ON -DKAVLO_BUILD_EXTENSION=ON "-DKAVLO_TEST_KERNELS=sse2"
	$(CMAKE) --build $(BUILD) -j$(JOBS)
	@# In place as well, so Python started in the clone's root imports the sources with their modules.
	cp -f $(STAGE)/kavlo/*.abi3.so kavlo/

# The API reference from the docstrings (Sphinx autodoc) into build/docs, against the build; any warning fails.
docs: build
	PYTHONPATH=$(STAGE) $(VENV_PYTHON) -m sphinx -W --keep-going -q -E -b html docs $(BUILD)/docs
	@echo "docs: $(BUILD)/docs/index.html"

# The C++ tests of the build.
ctest:
	$(CTEST) --test-dir $(BUILD) --output-on-failure --no-tests=error -j$(JOBS)

# The Python tests against the build (PYTEST_PATHS narrows them).
pytest:
	$(call run_pytest,$(VENV_PYTHON),$(STAGE),$(PYTEST_PATHS) $(PYTEST_MAIN_SKIP))

# pytest and pytest-alt at once, each with half the cores: on two cores each is one busy core, so the
# pair takes little longer than one of them. The other interpreter's output follows, whole, once both end.
pytest-both:
	@log=$(abspath $(BUILD))/pytest-alt.log; \
	PYTEST_ADDOPTS="--basetemp=$(abspath $(BUILD))/pytest-alt-tmp" $(MAKE) pytest-alt PYTEST_XDIST="$(XDIST_HALF)" \
	  PYTEST_ALT_SKIP="$(addprefix --ignore=,$(PYTEST_ONCE_FIRST))" >"$$log" 2>&1 & alt=$$!; \
	rc=0; $(MAKE) pytest PYTEST_XDIST="$(XDIST_HALF)" PYTEST_MAIN_SKIP="$(addprefix --ignore=,$(PYTEST_ONCE_SECOND))" || rc=$$?; \
	alt_rc=0; wait $$alt || alt_rc=$$?; \
	echo "---- pytest-alt (exit $$alt_rc) ----"; cat "$$log"; \
	[ $$rc -eq 0 ] && [ $$alt_rc -eq 0 ]

# The very file built above, under the other interpreter.
pytest-alt:
	@if [ -z "$(PYTHON_OTHER)" ]; then echo "pytest-alt: skipped, no second Python 3.12+ found"; exit 0; fi; \
	$(MAKE) alt-venv; \
	PYTHONPATH=$(STAGE) $(VENV_ALT_PYTHON) -P -c \
	  'import sys, kavlo._core as m; print("pytest-alt: Python", sys.version.split()[0], "with", m.__file__)'; \
	$(call run_pytest,$(VENV_ALT_PYTHON),$(STAGE),$(PYTEST_PATHS) $(PYTEST_ALT_SKIP))

# The sdist, and the cp312-abi3 manylinux wheel built from it. pip builds the wheel in a clean unpack
# of the sdist (as from a download); auditwheel repairs it to the lowest manylinux tag it reports. libstdc++ stays dynamic: it is in
# the manylinux policy, and the checks below fail if a newer symbol version creeps in.
wheel: venv
	rm -rf dist $(WHEEL_RAW)
	$(VENV_PYTHON) -c 'import sys, scikit_build_core.build as backend; backend.build_sdist(sys.argv[1])' dist
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VENV_PYTHON) -m pip wheel $(SDIST) -q --no-deps --disable-pip-version-check -w $(WHEEL_RAW)
	@if [ "$$(uname -s)" != Linux ]; then cp $(WHEEL_RAW)/*.whl dist/; ls dist; exit 0; fi; \
	plat=$$($(VENV)/bin/auditwheel show --json $(WHEEL_RAW)/*.whl | $(VENV_PYTHON) -c 'import json, sys; print(json.load(sys.stdin)["overall_tag"])'); \
	echo "wheel: the lowest tag auditwheel reports is $$plat"; \
	set -x; PATH=$(abspath $(VENV))/bin:$$PATH $(VENV)/bin/auditwheel repair --plat "$$plat" -w dist $(WHEEL_RAW)/*.whl
	@ls dist

# Checks the wheel: the tag, auditwheel, abi3audit and each native module's exports (scripts/check-wheel).
# Then what the wheel installs works on its own, away from the source tree, under each interpreter.
wheel-check:
	@wheels=(dist/*.whl); [ $${#wheels[@]} -eq 1 ] || { echo "wheel-check: expected one wheel in dist/, found: $${wheels[*]}" >&2; exit 1; }
	$(VENV_PYTHON) scripts/check-wheel dist/*.whl
	rm -rf $(WHEEL_SITE)
	$(VENV_PYTHON) -m pip install -q --disable-pip-version-check --no-deps --no-index --target $(WHEEL_SITE) dist/*.whl
	for python in $(VENV_PYTHON) $(if $(wildcard $(VENV_ALT)/.installed),$(VENV_ALT_PYTHON)); do \
	  (cd /tmp && PYTHONPATH=$(WHEEL_SITE) $$python -P -W error -c "$$WHEEL_SMOKE"); done

export WHEEL_SMOKE := import sys, kavlo, kavlo._core as core; \
  assert core.__file__.startswith(sys.path[0]), core.__file__; assert core.version() == kavlo.__version__ == "$(VERSION)"; \
  m = kavlo.Tokenizer().tokenize(b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01"); assert m.get(35) == b"0"; \
  from kavlo import tags; assert tags.value_name(54, b"2") == "SELL"; assert kavlo.fix_json(m)["Header"]["MsgType"] == "0"; \
  print("wheel-check: works under Python", sys.version.split()[0])

# Checks the sdist: it holds what building and testing need, and nothing a build or a test run leaves.
# From a clean unpack, its tests pass against the wheel that pip built from it (installed above).
sdist-check:
	$(VENV_PYTHON) scripts/check-sdist $(SDIST)
	rm -rf $(BUILD)/sdist && mkdir -p $(BUILD)/sdist && tar -xzf $(SDIST) -C $(BUILD)/sdist
	cd $(BUILD)/sdist/kavlo-$(VERSION) && $(call run_pytest,$(VENV_PYTHON),$(WHEEL_SITE),$(SDIST_TESTS))

# Only PyInit_<name> leaves each native module of the build (the wheel's are checked by wheel-check).
symbols:
	@modules=($(STAGE)/kavlo/*.abi3.so); [ -f "$${modules[0]}" ] || { echo "symbols: no native module in $(STAGE)/kavlo" >&2; exit 1; }; \
	for module in "$${modules[@]}"; do name=$$(basename "$$module"); name=$${name%%.*}; \
	  exports=$$(nm -D --defined-only "$$module" | awk '{print $$NF}' | sort -u | tr '\n' ' '); \
	  if [ "$$exports" != "PyInit_$$name " ]; then echo "symbols: $$module exports: $$exports" >&2; exit 1; fi; \
	  echo "symbols: $$module exports only PyInit_$$name"; done

# The internal-error paths, reachable only in a build with test hooks.
test-hooks: venv
	@# -O1: the hooks' tests reach error paths, not speed; a fifth less compiling than -O3.
	$(CMAKE) -S . -B $(BUILD_HOOKS) $(CMAKE_COMMON) "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" -DKAVLO_TEST_HOOKS=ON -DKAVLO_BUILD_TESTS=OFF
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

# CMake configures with the GNU-only linker options off. KAVLO_EXPORTS=none is MSVC's way and
# symbols-list macOS's; the link line CMake writes shows which is used.
portable-configure: venv
	@for style in none symbols-list; do dir=$(BUILD)/configure-$$style; rm -rf $$dir; \
	  $(CMAKE) -S . -B $$dir $(CMAKE_COMMON) -DKAVLO_EXPORTS=$$style -DKAVLO_BUILD_TESTS=OFF >$$dir.log 2>&1 \
	    || { cat $$dir.log >&2; exit 1; }; \
	  link=$$(cat $$dir/extension/core/CMakeFiles/_core.dir/link.txt); \
	  case "$$style:$$link" in \
	    *--version-script*|*--no-undefined-version*) echo "portable-configure: GNU linker options with KAVLO_EXPORTS=$$style" >&2; exit 1;; \
	    symbols-list:*-exported_symbols_list*|none:*) echo "portable-configure: KAVLO_EXPORTS=$$style configures";; \
	    *) echo "portable-configure: no exported-symbols list on the link line: $$link" >&2; exit 1;; \
	  esac; done

CLANG_TESTS := tests/test_module.py tests/test_tokenizer.py tests/test_raw_message.py tests/test_stream.py \
  tests/test_garble.py tests/test_errors.py tests/test_arguments.py tests/test_hostile.py tests/test_threads.py
# The C++ tests and the API tests, built with clang. Not part of `make test` (about two minutes on
# two cores); make test's fuzz and ASan steps build the extension with clang already.
test-clang: venv fuzz-clang
	$(CMAKE) -S . -B $(BUILD_CLANG) $(CMAKE_COMMON) -DCMAKE_CXX_COMPILER=clang++ -DKAVLO_BUILD_TESTS=ON -DKAVLO_BUILD_EXTENSION=ON
	$(CMAKE) --build $(BUILD_CLANG) -j$(JOBS)
	$(CTEST) --test-dir $(BUILD_CLANG) --output-on-failure --no-tests=error -j$(JOBS)
	$(call run_pytest,$(VENV_PYTHON),$(abspath $(BUILD_CLANG))/stage,$(CLANG_TESTS))

# The main job: the command-line tool on the sample feed.
run: build
	PYTHONPATH=$(STAGE) $(VENV_PYTHON) -P -m kavlo examples/sample.fix

# Removes the build directories, dist/ and the modules copied into kavlo/. Double-colon, so
# included makefiles can remove their own build directories too.
clean::
	rm -rf $(BUILD) $(BUILD_HOOKS) $(BUILD_ASAN) $(BUILD_CLANG) dist
	rm -f kavlo/*.abi3.so

# clean, and the venvs too.
distclean:: clean
	rm -rf $(VENV) $(VENV_ALT)

# The targets, each with the first sentence of the comment above it (included makefiles' too).
help:
	@awk 'FNR == 1 { text = "" } /^# / { text = text (text == "" ? "" : " ") substr($$0, 3); next } \
	  /^[a-z][a-z0-9_-]*::?([^=]|$$)/ { name = $$0; sub(/:.*/, "", name); \
	    if (text != "" && !(name in seen)) { seen[name] = 1; if (match(text, /[.]( |$$)/)) text = substr(text, 1, RSTART); \
	      if (length(text) > 100) text = substr(text, 1, 97) "..."; \
	      printf "  %-22s %s\n", name, text } } \
	  { text = "" }' $(MAKEFILE_LIST)

# Included makefiles may use VENV_PYTHON (the test venv's interpreter, after `venv`), PYTHON_MAIN,
# PYTHON_OTHER, CMAKE, CTEST, CMAKE_COMMON, JOBS and STAGE, and add steps with `test-extra::` and `clean::`.
-include fuzz/fuzz.mk bench/bench.mk

# Fuzzing and sanitizer targets, included by the top-level Makefile (also usable as make -f fuzz/fuzz.mk).
#   make test-extra               replay every target over fuzz/corpus, then a short libFuzzer smoke
#   make fuzz FUZZ_SECONDS=N      run every libFuzzer target for N seconds (outputs under FUZZ_OUT)
#   make test-asan-python         the Python tests against an ASan+UBSan build of the extension

# The top-level Makefile provides these; the fallbacks serve a standalone run.
CMAKE ?= cmake
JOBS ?= 4
# The test venv's interpreter under the top-level Makefile, else one found as the build finds it.
FUZZ_PYTHON ?= $(or $(VENV_PYTHON),$(shell scripts/find-python))
FUZZ_VENV_TARGET := $(if $(VENV),venv)

FUZZ_TARGETS := scanner tokenizer stream log_engine python_layer
# The replay programs join the main build when there is one: only their own sources compile.
FUZZ_REPLAY_BUILD ?= $(or $(BUILD),build-fuzz-replay)
FUZZ_LIBFUZZER_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 12
FUZZ_OUT ?= /tmp/kavlo-fuzz
FUZZ_CLANGXX ?= clang++
# RSS-based leak tests measure ASan's quarantine, not the module; the plain run covers leaks. The
# slow tests (many whole interpreters at exit) and the command line's own tests (a subprocess per
# case, over the same native calls that test_logs_native makes in process) run in the plain runs.
# So do the tests that run no native code of ours in process: mypy and the stubs (test_typing),
# the README's commands (test_docs), the report's page in a browser (test_report; the analysis
# itself is test_analysis), pretended platforms, the scripts, and the pools started from scripts.
FUZZ_ASAN_PYTEST_ARGS ?= tests --ignore=tests/test_leaks.py --ignore=tests/test_stream_leaks.py \
  --ignore=tests/test_cli.py --ignore=tests/test_tables_cli.py --ignore=tests/test_outputs.py \
  --ignore=tests/test_typing.py --ignore=tests/test_docs.py --ignore=tests/test_report.py \
  --ignore=tests/test_platform_skips.py --ignore=tests/test_scripts.py --ignore=tests/test_pool_main.py \
  -m "not slow"

FUZZ_CMAKE_COMMON = -S . -DPython_EXECUTABLE=$(FUZZ_PYTHON) -DKAVLO_BUILD_FUZZ=ON

.PHONY: fuzz fuzz-one fuzz-replay fuzz-smoke fuzz-libfuzzer-build fuzz-clang test-asan-python

# What `make test` runs from here; test-asan-python adds about four minutes on two cores.
FUZZ_CI_TARGETS ?= fuzz-replay fuzz-smoke test-asan-python
test-extra:: $(FUZZ_CI_TARGETS)

# Replay programs (the default compiler): every committed input through every target.
fuzz-replay: $(FUZZ_VENV_TARGET)
	$(CMAKE) -B $(FUZZ_REPLAY_BUILD) $(FUZZ_CMAKE_COMMON) -DKAVLO_FUZZ_REPLAY=ON >/dev/null
	$(CMAKE) --build $(FUZZ_REPLAY_BUILD) -j$(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	for t in $(FUZZ_TARGETS); do $(FUZZ_REPLAY_BUILD)/fuzz/fuzz_$$t fuzz/corpus/$$t || exit 1; done

# clang with libFuzzer and the sanitizer runtimes, installed only when missing and we are root
# (Debian's generic runtime package is libclang-rt-dev on 12 and 13 alike).
fuzz-clang:
	@if ! command -v $(FUZZ_CLANGXX) >/dev/null 2>&1 || \
	    ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' | \
	      $(FUZZ_CLANGXX) -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - 2>/dev/null; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    apt-get install -y clang libclang-rt-dev || { apt-get update && apt-get install -y clang libclang-rt-dev; }; \
	  else echo "fuzz: clang with libFuzzer is missing and cannot be installed" >&2; exit 1; fi; \
	fi

# Everything under ASan+UBSan; its extension also serves test-asan-python. -O1 with line tables
# compiles in about half the time of -O2 -g; reports keep their lines.
FUZZ_OPTIMIZE ?= -O1 -g1
fuzz-libfuzzer-build: fuzz-clang $(FUZZ_VENV_TARGET)
	$(CMAKE) -B $(FUZZ_LIBFUZZER_BUILD) $(FUZZ_CMAKE_COMMON) -DCMAKE_CXX_COMPILER=$(FUZZ_CLANGXX) \
	  -DKAVLO_SANITIZE=ON -DKAVLO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(FUZZ_OPTIMIZE)" >/dev/null
	$(CMAKE) --build $(FUZZ_LIBFUZZER_BUILD) -j$(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

# Runs target $(1) for $(2) seconds; new inputs and crashes go under $(FUZZ_OUT), never the tree.
define fuzz_run
	mkdir -p $(FUZZ_OUT)/$(1)/corpus $(FUZZ_OUT)/$(1)/artifacts
	ASAN_OPTIONS=detect_leaks=0 $(FUZZ_LIBFUZZER_BUILD)/fuzz/fuzz_$(1) -max_total_time=$(2) \
	  -dict=fuzz/fix.dict -max_len=4096 -print_final_stats=1 -artifact_prefix=$(FUZZ_OUT)/$(1)/artifacts/ \
	  $(FUZZ_OUT)/$(1)/corpus fuzz/corpus/$(1) > $(FUZZ_OUT)/$(1)/log 2>&1 || \
	  { tail -n 40 $(FUZZ_OUT)/$(1)/log; exit 1; }
	grep -E '^stat::number_of_executed_units' $(FUZZ_OUT)/$(1)/log | sed 's/^/$(1): /'

endef

# About a minute of CPU in total, the targets side by side on JOBS cores.
fuzz-smoke: fuzz-libfuzzer-build
	printf '%s\n' $(FUZZ_TARGETS) | xargs -P $(JOBS) -I{} $(MAKE) -f $(firstword $(MAKEFILE_LIST)) fuzz-one FUZZ_ONE={} FUZZ_ONE_SECONDS=$(FUZZ_SMOKE_SECONDS)

# One target for FUZZ_ONE_SECONDS (what fuzz-smoke runs for each).
fuzz-one:
	$(call fuzz_run,$(FUZZ_ONE),$(FUZZ_ONE_SECONDS))

fuzz: fuzz-libfuzzer-build
	$(foreach t,$(FUZZ_TARGETS),$(call fuzz_run,$(t),$(FUZZ_SECONDS)))

# The extension of the libFuzzer build (ASan+UBSan) loaded into the ordinary interpreter with
# clang's ASan runtime (UBSan's handlers included) preloaded; PYTHONMALLOC=malloc routes the
# interpreter's allocations through ASan.
test-asan-python: fuzz-libfuzzer-build
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc \
	  LD_PRELOAD="$$($(FUZZ_CLANGXX) -print-file-name=libclang_rt.asan-x86_64.so)" \
	  PYTHONPATH=$(abspath $(FUZZ_LIBFUZZER_BUILD))/stage $(FUZZ_PYTHON) -P -m pytest -W error --strict-markers \
	  -p no:cacheprovider $(XDIST_ALL) $(FUZZ_ASAN_PYTEST_ARGS)

clean::
	rm -rf $(FUZZ_LIBFUZZER_BUILD) build-fuzz-replay

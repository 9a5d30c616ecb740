# Fuzzing and sanitizer targets, included by the top-level Makefile.
#   make test-extra               replay every target over fuzz/corpus, then a short libFuzzer smoke
#   make fuzz FUZZ_SECONDS=N      run every libFuzzer target for N seconds (outputs under FUZZ_OUT)
#   make test-asan-python         the Python tests against an ASan+UBSan build of the extension

PYTHON ?= /root/.pyenv/versions/3.12.1/bin/python3
FUZZ_JOBS ?= 4
FUZZ_TARGETS := scanner tokenizer stream python_layer
FUZZ_REPLAY_BUILD ?= build/fuzz-replay
FUZZ_LIBFUZZER_BUILD ?= build/fuzz-libfuzzer
FUZZ_ASAN_BUILD ?= build/asan-python
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 12
FUZZ_OUT ?= /tmp/fuzz-runs
FUZZ_CLANGXX ?= clang++
FUZZ_PYTEST_ARGS ?= tests

FUZZ_CMAKE_COMMON = -S . -DPython_EXECUTABLE=$(PYTHON) -DKAVLO_BUILD_FUZZ=ON -DKAVLO_BUILD_TESTS=OFF

.PHONY: fuzz fuzz-replay fuzz-smoke fuzz-libfuzzer-build fuzz-clang test-asan-python

test-extra:: fuzz-replay fuzz-smoke

# Replay programs (any compiler): every committed input through every target.
fuzz-replay:
	cmake -B $(FUZZ_REPLAY_BUILD) $(FUZZ_CMAKE_COMMON) -DKAVLO_FUZZ_REPLAY=ON >/dev/null
	cmake --build $(FUZZ_REPLAY_BUILD) -j$(FUZZ_JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	for t in $(FUZZ_TARGETS); do $(FUZZ_REPLAY_BUILD)/fuzz/fuzz_$$t fuzz/corpus/$$t || exit 1; done

# clang and its sanitizer runtimes; installed only when missing and we may (Debian: libclang-rt-dev).
fuzz-clang:
	@if ! command -v $(FUZZ_CLANGXX) >/dev/null 2>&1 || \
	    ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' | \
	      $(FUZZ_CLANGXX) -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - 2>/dev/null; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    apt-get install -y clang libclang-rt-dev || { apt-get update && apt-get install -y clang libclang-rt-dev; }; \
	  else echo "fuzz: clang with libFuzzer is missing and cannot be installed"; exit 1; fi; \
	fi

fuzz-libfuzzer-build: fuzz-clang
	cmake -B $(FUZZ_LIBFUZZER_BUILD) $(FUZZ_CMAKE_COMMON) -DCMAKE_CXX_COMPILER=$(FUZZ_CLANGXX) \
	  -DKAVLO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(FUZZ_LIBFUZZER_BUILD) -j$(FUZZ_JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

# Runs target $(1) for $(2) seconds; new inputs and crashes go under $(FUZZ_OUT), never the tree.
define fuzz_run
	mkdir -p $(FUZZ_OUT)/$(1)/corpus $(FUZZ_OUT)/$(1)/artifacts
	ASAN_OPTIONS=detect_leaks=0:$(ASAN_OPTIONS) $(FUZZ_LIBFUZZER_BUILD)/fuzz/fuzz_$(1) -max_total_time=$(2) \
	  -dict=fuzz/fix.dict -max_len=4096 -print_final_stats=1 -artifact_prefix=$(FUZZ_OUT)/$(1)/artifacts/ \
	  $(FUZZ_OUT)/$(1)/corpus fuzz/corpus/$(1) > $(FUZZ_OUT)/$(1)/log 2>&1 || \
	  { tail -n 40 $(FUZZ_OUT)/$(1)/log; exit 1; }
	grep -E '^stat::number_of_executed_units' $(FUZZ_OUT)/$(1)/log | sed 's/^/$(1): /'

endef

# About a minute in total, in CI when clang can be had.
fuzz-smoke: fuzz-libfuzzer-build
	$(foreach t,$(FUZZ_TARGETS),$(call fuzz_run,$(t),$(FUZZ_SMOKE_SECONDS)))

fuzz: fuzz-libfuzzer-build
	$(foreach t,$(FUZZ_TARGETS),$(call fuzz_run,$(t),$(FUZZ_SECONDS)))

# The extension under ASan+UBSan (g++), loaded into the ordinary interpreter with the runtime
# preloaded; the interpreter's allocations go through malloc so ASan sees them.
FUZZ_ASAN_CXX ?= g++
test-asan-python:
	cmake -S . -B $(FUZZ_ASAN_BUILD) -DPython_EXECUTABLE=$(PYTHON) -DCMAKE_CXX_COMPILER=$(FUZZ_ASAN_CXX) \
	  -DKAVLO_SANITIZE=ON -DKAVLO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(FUZZ_ASAN_BUILD) -j$(FUZZ_JOBS) --target _core
	ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc \
	  LD_PRELOAD="$$($(FUZZ_ASAN_CXX) -print-file-name=libasan.so) $$($(FUZZ_ASAN_CXX) -print-file-name=libubsan.so)" \
	  PYTHONPATH=$(FUZZ_ASAN_BUILD)/stage $(PYTHON) -P -m pytest -W error --strict-markers -p no:cacheprovider \
	  $(FUZZ_PYTEST_ARGS)

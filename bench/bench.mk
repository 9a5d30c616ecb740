# `make bench`: sets itself up, then prints one table of C++ and Python rows against peers and floors.
# Options: CORPUS=PATH (default the real capture when present, else the generated corpus),
# BENCH_MEMORY_BYTES (bytes streamed for the memory rows, default 1 GiB), BENCH_CPU=N (pin to one CPU),
# BENCH_REPETITIONS (C++ repetitions per turn, at least 7), BENCH_QUICKFIX=0 (skip the QuickFIX Python binding).

# The interpreter and cmake come from the project's finders when the top-level Makefile has them.
BENCH_PYTHON ?= $(PYTHON_MAIN)
BENCH_CMAKE ?= $(or $(CMAKE),cmake)
BENCH_VENV ?= .venv-bench
BENCH_BUILD ?= build-bench
BENCH_GENERATED ?= $(BENCH_BUILD)/generated.fix
BENCH_CAPTURE ?= ../shared/corpus/fix.5.0.set.1
BENCH_MEMORY_BYTES ?= 1073741824
BENCH_QUICKFIX ?= 1
BENCH_REPETITIONS ?= 7
CORPUS ?= $(if $(wildcard $(BENCH_CAPTURE)),$(BENCH_CAPTURE),$(BENCH_GENERATED))

# Passed per recipe rather than exported, so other targets never evaluate the finders.
BENCH_ENV = BENCH_PYTHON="$(BENCH_PYTHON)" BENCH_CMAKE="$(BENCH_CMAKE)" BENCH_VENV="$(BENCH_VENV)" \
	BENCH_BUILD="$(BENCH_BUILD)" BENCH_GENERATED="$(BENCH_GENERATED)" BENCH_QUICKFIX="$(BENCH_QUICKFIX)"

.PHONY: bench bench-setup bench-hostile

bench-setup:
	@$(BENCH_ENV) bash bench/setup_bench.sh

bench: bench-setup
	@$(BENCH_VENV)/bin/python bench/run_bench.py --corpus $(CORPUS) --generated $(BENCH_GENERATED) \
		--build $(BENCH_BUILD) --python $(BENCH_VENV)/bin/python --memory-bytes $(BENCH_MEMORY_BYTES) \
		--repetitions $(BENCH_REPETITIONS) $(if $(BENCH_CPU),--cpu $(BENCH_CPU))
	@$(MAKE) --no-print-directory bench-tables bench-validate bench-analysis

# `make bench-tables` (also the end of `make bench`): the goal rows of the log-line and group
# features, each against the plain to_arrow of the same round (rows take turns; medians of
# per-round ratios): prefix="auto" with a direction column against prefix=None, where= filters
# (every message kept; MsgType in (D, 8) at 20%), exploded and nested groups against the hand walk,
# group access in Python and the first use of the dictionary (BENCH_TABLES_OPTIONS, e.g. "--cpus 4");
# then the listing's goal rows of bench-logs on 256 MiB: a --where every message meets against the
# plain listing, and to_arrow with such a where= against to_arrow.
.PHONY: bench-tables
bench-tables: build
	PYTHONPATH=$(STAGE) $(VENV_PYTHON) -P bench/tables_bench.py --runs 0 --prefix 5 --filters 5 --groups 5 \
		--capture $(BENCH_CAPTURE) $(BENCH_TABLES_OPTIONS)
	PYTHONPATH=$(STAGE) $(VENV_PYTHON) -P bench/logs_bench.py --capture $(BENCH_CAPTURE) --size 268435456 --rounds 5 \
		--rows floor,text-soh,text-where,text-where-number,arrow-soh,arrow-where $(if $(BENCH_CPU),--cpu $(BENCH_CPU))

# Instruction counts per byte of hostile inputs at 1 MiB and 64 MiB (several minutes).
bench-hostile: bench-setup
	@$(BENCH_VENV)/bin/python bench/callgrind_hostile.py --driver $(BENCH_BUILD)/bench/hostile_driver

clean::
	rm -rf build-bench

# `make bench-logs`: kavlo.logs.read() and the command line on a 1 GiB timestamped log, against a
# bare next_message() loop (BENCH_LOGS_OPTIONS, e.g. "--cpu 12-13 --rows floor,read,json --size 268435456").
.PHONY: bench-logs
bench-logs: build
	PYTHONPATH=$(STAGE) $(VENV_PYTHON) -P bench/logs_bench.py --capture $(BENCH_CAPTURE) $(BENCH_LOGS_OPTIONS)

# `make bench-validate`: the validation goals. C++: kavlo's check, split and validation of each
# frame against QuickFIX's Message(text, dataDictionary, true) over the same clean generated
# frames (bench/validate_peer, inputs from bench/validate_inputs.py); Python: kavlo.logs.read()
# against the route of --validate over a log (BENCH_VALIDATE_LOG, default the real capture).
BENCH_VALIDATE_LOG ?= $(CORPUS)
.PHONY: bench-validate
bench-validate: bench-setup build
	PYTHONPATH=$(STAGE) $(VENV_PYTHON) -P bench/validate_inputs.py $(BENCH_BUILD)/validate-inputs --mutants 5000
	$(if $(BENCH_CPU),taskset -c $(BENCH_CPU)) $(BENCH_BUILD)/bench/validate_peer $(BENCH_BUILD)/validate-inputs 9
	PYTHONPATH=$(STAGE) $(VENV_PYTHON) -P bench/validate_bench.py $(BENCH_VALIDATE_LOG) --rounds 15 $(if $(BENCH_CPU),--cpu $(BENCH_CPU))
# `make bench-analysis`: kavlo.analysis and kavlo report of a 1 GiB generated log against to_arrow of the
# tags they read, with peak RSS and page size by input size (BENCH_ANALYSIS_OPTIONS, e.g. "--cpu 6 --rounds 5").
.PHONY: bench-analysis
bench-analysis: build
	PYTHONPATH=$(STAGE) $(VENV_PYTHON) -P bench/analysis_bench.py $(BENCH_ANALYSIS_OPTIONS)

# Two commands matter: `make test` and `make demo`. Both set everything up from
# nothing (a virtual environment with the pinned stack and the package, native
# core included) and are quick when nothing has changed.

PYTHON ?= python3
VENV := .venv
BIN := $(VENV)/bin
DEPS_STAMP := $(VENV)/.deps-installed
PKG_STAMP := $(VENV)/.package-installed
NATIVE_SOURCES := $(wildcard native/*.cpp native/*.hpp native/*.h)
export TF_CPP_MIN_LOG_LEVEL ?= 2

# The suite runs in parallel processes, a test module to a worker (its module-scoped
# fixtures are built once). A worker holds up to 2 GB, so the count is bounded by the
# cores and by the available memory at 2.5 GB a worker; `make test WORKERS=3` sets another.
CORES := $(shell nproc 2>/dev/null || echo 2)
MEMORY_WORKERS := $(shell awk '/^MemAvailable:/ {print int($$2 / 2621440)}' /proc/meminfo 2>/dev/null || echo 1)
ifndef WORKERS
WORKERS := $(shell w=$(CORES); [ $(MEMORY_WORKERS) -lt $$w ] && w=$(MEMORY_WORKERS); [ $$w -lt 1 ] && w=1; echo $$w)
endif
# Each worker's thread pools share the cores with the others: TensorFlow's, OpenMP's and
# BLAS's. The variables also reach the processes that tests start (the command line).
ifndef THREADS
THREADS := $(shell echo $$(( ($(CORES) + $(WORKERS) - 1) / $(WORKERS) )))
endif
PYTEST_PARALLEL = -n $(WORKERS) --dist loadfile
TEST_ENV = TF_NUM_INTRAOP_THREADS=$(THREADS) TF_NUM_INTEROP_THREADS=$(THREADS) OMP_NUM_THREADS=$(THREADS) \
	OPENBLAS_NUM_THREADS=$(THREADS) MKL_NUM_THREADS=$(THREADS)

.PHONY: test demo lint format bench clean

# The whole suite, then the networks' and the engine's tests again with TensorFlow's own
# operations only (as where the native TensorFlow kernels are not built).
test: $(PKG_STAMP) lint
	@echo "pytest: $(WORKERS) workers of $(THREADS) threads each"
	$(TEST_ENV) $(BIN)/python -m pytest -q $(PYTEST_PARALLEL) --durations=20 tests
	$(TEST_ENV) $(BIN)/python -m pytest -q $(PYTEST_PARALLEL) --tf-kernels off tests/common/transformations \
		tests/common/optimizers tests/common/generative tests/complex/test_vastmere.py

lint: $(PKG_STAMP)
	$(BIN)/ruff check .
	$(BIN)/ruff format --check .
	@if [ -n "$(NATIVE_SOURCES)" ]; then $(BIN)/clang-format --dry-run --Werror $(NATIVE_SOURCES); fi
	$(BIN)/mypy src/fabrikon/util src/fabrikon/metadata src/fabrikon/model

# Rewrites the sources as the style checks of `lint` want them (imports sorted, Python and C++ formatted).
format: $(PKG_STAMP)
	$(BIN)/ruff check --fix --select I .
	$(BIN)/ruff format .
	@if [ -n "$(NATIVE_SOURCES)" ]; then $(BIN)/clang-format -i $(NATIVE_SOURCES); fi

demo: $(PKG_STAMP)
	@mkdir -p demo
	$(BIN)/python -c "from fabrikon.util.brixhollow import get_brixhollow; get_brixhollow().to_csv('demo/brixhollow.csv', index=False)"
	$(BIN)/synthesize demo/brixhollow.csv -s 1000 -o demo/brixhollow_synthetic.csv
	@echo "The example table is in $(CURDIR)/demo/brixhollow.csv"
	@echo "Its synthetic copy is in $(CURDIR)/demo/brixhollow_synthetic.csv"

bench: $(PKG_STAMP)
	@for b in benchmarks/bench_*.py; do echo "== $$b"; $(BIN)/python $$b || exit 1; done

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)

$(DEPS_STAMP): constraints.txt | $(BIN)/python
	$(BIN)/python -m pip install --quiet --disable-pip-version-check "pip==24.3.1"
	$(BIN)/python -m pip install --quiet --disable-pip-version-check --no-deps -r constraints.txt
	touch $@

$(PKG_STAMP): $(DEPS_STAMP) pyproject.toml CMakeLists.txt $(NATIVE_SOURCES)
	$(BIN)/python -m pip install --quiet --disable-pip-version-check --no-deps --no-build-isolation -e .
	touch $@

clean:
	rm -rf build $(PKG_STAMP)

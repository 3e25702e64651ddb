# Every target installs what is missing first (scripts/setup is quick when nothing is).
.PHONY: demo test bench trials fuzz clean setup

PYTHONPATH_BUILD := $(CURDIR)/build/python

setup:
	@scripts/setup

demo: setup
	@scripts/build normal
	@for example in examples/quickstart.py examples/durable.py; do \
		echo "== $$example"; \
		PYTHONPATH="$(PYTHONPATH_BUILD)" python3 "$$example" || exit 1; \
	done

test: setup
	@scripts/test

# The reliability trials in full (minutes): crashes, server restarts, worker kills, fuzzing.
trials: setup
	@scripts/build normal
	@scripts/fuzz build
	@trials/run

# The libFuzzer targets in build-fuzz/; `scripts/fuzz run SECONDS` runs them.
fuzz: setup
	@scripts/fuzz build

# Benchmarks print their figures; a failing benchmark fails the target after all have run.
bench: setup
	@scripts/build normal -DKORVEL_BUILD_BENCH=ON
	@status=0; ran=0; \
	for exe in build/bench/*; do \
		[ -f "$$exe" ] && [ -x "$$exe" ] || continue; \
		echo "== $$exe"; ran=1; \
		"$$exe" || status=1; \
	done; \
	for script in bench/*.py; do \
		[ -f "$$script" ] || continue; \
		echo "== $$script"; ran=1; \
		PYTHONPATH="$(PYTHONPATH_BUILD)" python3 "$$script" || status=1; \
	done; \
	[ $$ran = 1 ] || echo "No benchmarks yet."; \
	exit $$status

# Needs nothing installed, so it does not run setup.
clean:
	rm -rf build build-asan build-* _skbuild dist *.egg-info

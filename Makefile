# Entry points; each sets up what is missing first.
.PHONY: setup build test run

setup:
	@scripts/setup

build: setup
	@scripts/build

test: setup
	@scripts/test

run: setup
	@scripts/run

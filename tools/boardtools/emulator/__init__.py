"""One run of a board as a pipeline (runner.py): prepare, power (directly or
through the BMC), watch, collect."""

#!/usr/bin/env python3
"""The report's figures from small runs of the suite's JSON: the floor's own
ratio to memcpy beside each memcpy target, and runs made before the floor
served every size still rendered."""

import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
REPORT = os.path.join(HERE, "report.py")
_found = importlib.util.spec_from_file_location("report", REPORT)
report = importlib.util.module_from_spec(_found)
_found.loader.exec_module(report)


def median(name, ms, **counters):
    entry = {"name": name + "_median", "run_name": name, "run_type": "aggregate",
             "aggregate_name": "median", "real_time": ms, "time_unit": "ms"}
    entry.update(counters)
    return entry


def run_of(entries):
    return {"context": {"host_name": "test", "num_cpus": 1}, "benchmarks": entries}


# A run with the floor at every size: times chosen so each ratio is exact.
FULL = run_of([
    median("seq_read/vantle/4096", 6.2, host_calls_per_op=13),
    median("seq_read/floor/4096", 6.0, host_calls_per_op=13),
    median("seq_read/memcpy/4096", 4.0),
    median("overwrite/vantle/65536", 5.5),
    median("overwrite/floor/65536", 5.0),
    median("overwrite/memcpy/65536", 5.0),
    median("seq_write/vantle/16", 26.0),
    median("seq_write/floor/16", 20.0),
])

# A run made when the floor served 16- and 256-byte objects only, with an
# errored case that must be left out.
OLD = run_of([
    median("seq_read/vantle/4096", 4.4),
    median("seq_read/memcpy/4096", 4.0),
    median("seq_read/vantle/16", 30.0),
    median("seq_read/floor/16", 20.0),
    {"name": "seq_read/floor/4096", "run_name": "seq_read/floor/4096",
     "error_occurred": True, "error_message": "the floor's calls differ"},
])


def verdicts_of(run):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(run, f)
    try:
        _, entries = report.load(f.name)
    finally:
        os.unlink(f.name)
    rows = report.rows_of(entries)
    return rows, {description: (met, figures)
                  for description, met, figures in report.verdicts(rows)}


class MemcpyTargets(unittest.TestCase):
    def test_floor_ratio_beside_vantle(self):
        _, verdicts = verdicts_of(FULL)
        met, figures = verdicts["seq_read/4096: within 1.1x memcpy"]
        self.assertFalse(met)
        self.assertEqual(figures, "1.55x (the floor's calls alone 1.50x memcpy; "
                                  "Vantle 1.03x the floor)")
        met, figures = verdicts["overwrite/65536: within 1.2x memcpy"]
        self.assertTrue(met)
        self.assertEqual(figures, "1.10x (the floor's calls alone 1.00x memcpy; "
                                  "Vantle 1.10x the floor)")

    def test_floor_column_for_every_case_that_has_one(self):
        rows, _ = verdicts_of(FULL)
        by_label = {report.label(r): r for r in rows}
        self.assertAlmostEqual(by_label["seq_read/4096"]["ratios"]["floor"], 6.2 / 6.0)
        self.assertAlmostEqual(by_label["overwrite/65536"]["ratios"]["floor"], 1.10)
        lines = report.table_lines(rows)
        column = lines[0].index("x floor")
        cells = {line[0]: line[column] for line in lines[1:]}
        self.assertEqual(cells["seq_read/4096"], "1.03")
        self.assertEqual(cells["seq_write/16"], "1.30")

    def test_old_run_without_the_large_floor(self):
        rows, verdicts = verdicts_of(OLD)
        by_label = {report.label(r): r for r in rows}
        self.assertNotIn("floor", by_label["seq_read/4096"]["times"])
        self.assertEqual(verdicts["seq_read/4096: within 1.1x memcpy"], (True, "1.10x"))
        self.assertEqual(verdicts["seq_read/16: within 1.3x the floor"], (False, "1.50x"))


class WholeReport(unittest.TestCase):
    def test_old_run_renders_table_markdown_and_chart(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "old.json")
            svg = os.path.join(work, "ratios.svg")
            with open(path, "w") as f:
                json.dump(OLD, f)
            for extra in ([], ["--markdown"]):
                done = subprocess.run([sys.executable, REPORT, path, "--svg", svg, *extra],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("seq_read/4096: within 1.1x memcpy: 1.10x", done.stdout)
                self.assertNotIn("the floor's calls alone", done.stdout)
            with open(svg) as f:
                self.assertIn("vantle / floor", f.read())


if __name__ == "__main__":
    unittest.main()

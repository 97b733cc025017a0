#!/usr/bin/env python3
"""Prints where a test run's time went: each stage's wall time, then the slowest tests.

  timing_report.py WALL_SECONDS STAGES_TSV JUNIT_XML...

WALL_SECONDS is the whole run's; STAGES_TSV holds one "stage<TAB>start<TAB>seconds<TAB>result"
line per finished stage, start counted from the run's start (scripts/test.sh writes it; stages
marked "(background)" or "(beside)" ran beside others, so the stages add up to more than the
whole run); each JUNIT_XML is a ctest --output-junit file
named after its run. The last line counts every test case of every run.
"""
import os
import sys
import xml.etree.ElementTree as ET


def stages(path):
    rows = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 4:
                    rows.append((parts[0], float(parts[1]), float(parts[2]), parts[3]))
    return rows


def tests(paths):
    """(seconds, stage, name, status) for every test case ctest ran."""
    rows = []
    for path in paths:
        if not os.path.exists(path):
            continue
        stage = os.path.splitext(os.path.basename(path))[0]
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError:
            continue
        for case in root.iter("testcase"):
            rows.append((float(case.get("time", "0") or 0), stage, case.get("name", "?"),
                         case.get("status", "")))
    return rows


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    wall = float(argv[1])
    print("== where the time went")
    print(f"{'stage':<40} {'from':>9} {'wall':>9}  result")
    for name, start, seconds, result in sorted(stages(argv[2]), key=lambda row: row[1]):
        print(f"{name:<40} {start / 60:6.1f} min {seconds / 60:6.1f} min  {result}")
    print(f"{'whole run':<40} {'':>9} {wall / 60:6.1f} min")
    cases = tests(argv[3:])
    if cases:
        print("== the ten slowest tests")
        for seconds, stage, name, _ in sorted(cases, reverse=True)[:10]:
            # A parameterised case's name ends in its parameter's bytes; the name alone says enough.
            print(f"{seconds:8.1f} s  {stage:<8} {name.split('  # GetParam()')[0][:110]}")
        passed = sum(1 for case in cases if case[3] == "run")
        failed = sum(1 for case in cases if case[3] == "fail")
        print(f"tests: {passed} passed, {failed} failed, {len(cases) - passed - failed} skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

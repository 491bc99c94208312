#!/usr/bin/python3
"""Adds up the JUnit XML files of a test run and prints 'N passed, N failed'.

Exits non-zero when anything failed or a suite could not run."""
import glob
import os
import sys
import xml.etree.ElementTree as ET


def main():
    folder, broken = sys.argv[1], int(sys.argv[2])
    passed = failed = skipped = 0
    for path in sorted(glob.glob(os.path.join(folder, "**", "*.xml"), recursive=True)):
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError:
            print(f"unreadable test report: {path}")
            failed += 1
            continue
        for case in root.iter("testcase"):
            if case.find("failure") is not None or case.find("error") is not None or case.get("status") == "fail":
                failed += 1
                print(f"FAILED: {case.get('classname', '')} {case.get('name', '')}")
            elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
                skipped += 1
            else:
                passed += 1
    failed += broken
    line = f"{passed} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    print(line)
    sys.exit(1 if failed or passed == 0 else 0)


if __name__ == "__main__":
    main()

"""Run last, after every test that starts service hosts: fails when any
process one of them started in this ctest run is still there, naming each,
and then ends them.  Processes of other runs carry another run's mark and
are never looked at."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_processes  # noqa: E402


def main():
    tag = test_processes.run_tag()
    if tag is None:
        print("not run by ctest: no run to check")
        return 77
    left = [(pid, test_processes.describe(pid)) for pid in test_processes.marked(test_processes.RUN_VARIABLE, tag)]
    for pid, command in left:
        print("left running by a test of this run: pid %d: %s" % (pid, command))
    test_processes.end_marked(test_processes.RUN_VARIABLE, tag)
    if left:
        return 1
    print("no process of this run (%s) left" % tag)
    return 0


if __name__ == "__main__":
    sys.exit(main())

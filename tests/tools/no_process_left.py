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

    def left_behind():
        """Processes of the run whose test ended; a test that is still going
        (one of those that need no check after them) keeps its own."""
        pids = []
        for pid in test_processes.marked(test_processes.RUN_VARIABLE, tag):
            owner = test_processes.test_process_of(pid) or ""
            owner_pid = owner.split("-")[0]
            if owner_pid.isdigit() and test_processes.process_tag(int(owner_pid)) == owner:
                continue
            pids.append(pid)
        return pids

    left = left_behind()
    for pid in left:
        print("left running by a test of this run that ended: pid %d: %s" % (pid, test_processes.describe(pid)))
    test_processes.end_found(left_behind)
    if left:
        return 1
    print("no process of this run (%s) left" % tag)
    return 0


if __name__ == "__main__":
    sys.exit(main())

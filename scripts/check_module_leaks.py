"""Runs Python tests in a child interpreter under LeakSanitizer and fails if
any leaked block was allocated by this module's code.

The interpreter keeps much of its own memory until the process ends, so
LeakSanitizer reports hundreds of blocks for any Python run; what matters is
whether an allocation made by the core or the bindings is among them. Each
leak record carries its full allocation stack (the fast unwinder stops at
the interpreter's frames, hence fast_unwind_on_malloc=0); records that pass
through the module's code are ours, except the one-time set-up of the
module at import, which the interpreter owns until exit.

Usage: check_module_leaks.py BUILD_DIR [--memory-errors-only] PYTEST_ARGS...

With --memory-errors-only the tests run under the sanitizers without the
leak check: recording every allocation's stack with the slow unwinder costs
the most in tests that spend their time in pandas and matplotlib, while the
tests that call the compiled modules directly carry the leak check.
"""
import os
import re
import subprocess
import sys

OUR_FRAME = re.compile(r"/src/(core|bindings|engine)/|\bwexa::|_libwexa\.|_engine\.")
# Memory the process keeps until exit by design: the modules' set-up at
# import, and nanobind's cache of the key strings of the dicts it fills
# (made at a key's first use, whichever call that is).
IMPORT_TIME = re.compile(r"nanobind__libwexa_exec|PyInit__libwexa|nanobind__engine_exec|PyInit__engine|"
                         r"cached_string_slow")
RECORD_START = re.compile(r"^(Direct|Indirect) leak of ", re.M)


def shared_object(name):
    return subprocess.run(["g++", f"-print-file-name={name}"], check=True, capture_output=True,
                          text=True).stdout.strip()


def leak_records(stderr):
    starts = [m.start() for m in RECORD_START.finditer(stderr)] + [len(stderr)]
    return [stderr[a:b] for a, b in zip(starts, starts[1:])]


def main():
    build, pytest_args = os.path.abspath(sys.argv[1]), sys.argv[2:]
    leaks = "--memory-errors-only" not in pytest_args
    pytest_args = [a for a in pytest_args if a != "--memory-errors-only"]
    env = dict(os.environ)
    # libstdc++ is preloaded with the runtime so that its exception
    # interceptor finds the real __cxa_throw. Impossible allocations must fail
    # as they do without the sanitizer (std::bad_alloc, MemoryError).
    env["LD_PRELOAD"] = f"{shared_object('libasan.so')} {shared_object('libstdc++.so')}"
    env["ASAN_OPTIONS"] = ("detect_leaks=1:allocator_may_return_null=1:fast_unwind_on_malloc=0:"
                           "malloc_context_size=64" if leaks else "detect_leaks=0:allocator_may_return_null=1")
    # The build folder holds _libwexa and wexa/_engine; the package's
    # modules come from the source tree (tests/analysis/conftest.py), which
    # finds the compiled part through the package's extended path.
    env["PYTHONPATH"] = build
    log = os.path.join(build, "leak-check-stderr.log" if leaks else "sanitized-stderr.log")
    with open(log, "w") as err:
        run = subprocess.run([sys.executable, "-m", "pytest", "-q", "--capture=sys", "-p", "no:cacheprovider",
                              *pytest_args], env=env, stderr=err, stdout=subprocess.PIPE, text=True)
    print(run.stdout, end="")
    with open(log) as f:
        stderr = f.read()
    # A leak report replaces the exit status, so the tests' own outcome is
    # read from pytest's summary line.
    summary = run.stdout.strip().splitlines()[-1] if run.stdout.strip() else ""
    tests_passed = re.search(r"\d+ passed", summary) and not re.search(r"failed|error", summary)
    leaks_reported = "ERROR: LeakSanitizer" in stderr
    if not tests_passed or (run.returncode != 0 and not leaks_reported):
        # The end of the log holds a sanitizer's report, if one ended the run.
        report = [line for line in stderr.splitlines() if line.strip() and not line.startswith("warning: ")]
        print("\n".join(report[-60:]), file=sys.stderr)
        print(f"the tests did not pass (exit status {run.returncode}); whole log: {log}")
        return 1
    if not leaks:
        print("memory errors: none (the sanitizers end the run at the first)")
        return 0
    records = leak_records(stderr)
    ours = [r for r in records if OUR_FRAME.search(r) and not IMPORT_TIME.search(r)]
    for record in ours:
        print(record)
    print(f"leak check: {len(records)} leak records in the run, {len(ours)} allocated by the module")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# Builds the ThreadSanitizer variant (-DLUMORA_TSAN=ON) in a build directory
# of its own and runs every test under it, then sums up the reports. Not part
# of the CI run (a cold build and run take well over an hour on two cores).
#
# Every process the tests start runs with testing/tsan.supp and
# halt_on_error=0 (the build's own TSAN_OPTIONS, see cmake/Toolchain.cmake),
# and writes its reports to a file of its own under <build>/tsan-reports. The
# summary at the end counts the tests, the failed ones, and the report
# families: reports with the same kind and the same top frames of their two
# stacks. A family with our code on top of either stack (a file under src/,
# testing/, addon/, updater/ or proto/) is a fault to mend; the run fails while there is
# one, or while a test fails.
#
#   LUMORA_TSAN_BUILD_DIR  build directory (build/tsan)
#   LUMORA_JOBS            build and test jobs (nproc)
#   LUMORA_TSAN_BENCH      ON to build the benchmarks too (OFF)
#   extra arguments go to ctest (e.g. -R Program).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${LUMORA_TSAN_BUILD_DIR:-build/tsan}
jobs=${LUMORA_JOBS:-$(nproc)}
reports=$root/$build/tsan-reports
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# The shell's own options reach nothing: each test sets its TSAN_OPTIONS.
unset TSAN_OPTIONS

bash scripts/install-deps.sh || exit $?
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMORA_TSAN=ON \
  -DLUMORA_BUILD_TESTS=ON -DLUMORA_BUILD_BENCH="${LUMORA_TSAN_BENCH:-OFF}" -DLUMORA_UNITY=ON \
  -DLUMORA_TSAN_LOG_DIR="$reports" >/dev/null || exit $?
cmake --build "$build" -j "$jobs" || exit $?

rm -rf "$reports"
mkdir -p "$reports"
test_log=$root/$build/Testing/tsan-test-output.log
mkdir -p "$(dirname "$test_log")"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 "$@" | tee "$test_log"
status=${PIPESTATUS[0]}

python3 - "$reports" "$root" "$test_log" <<'EOF'
import collections, os, re, sys

reports, root, test_log = sys.argv[1:4]
# Our files, named from the source tree's root or (built through ccache with
# CCACHE_BASEDIR) relative to it.
dirs = ('src', 'testing', 'addon', 'updater', 'proto')
ours = tuple(os.path.join(root, d) + '/' for d in dirs) + tuple(d + '/' for d in dirs)
# The runtime's own frames (interceptors) and the standard library's
# templates inlined into the code that uses them are not the top frame.
runtime = re.compile(r'libsanitizer/|\(libtsan\.so|/usr/include/(x86_64-linux-gnu/)?c\+\+/')
frame = re.compile(r'^\s+#\d+ (.*?) (\S+?)(?::\d+)*(?::\d+)? \((.*)\)$')

def top(stack):
    """The first frame that is neither the runtime's nor the standard library's."""
    for line in stack:
        m = frame.match(line)
        if m and not runtime.search(line):
            return m.group(1), m.group(2), line.strip()
    return None

families = collections.defaultdict(list)
for name in sorted(os.listdir(reports)):
    text = open(os.path.join(reports, name), errors='replace').read()
    for block in text.split('==================')[1:]:
        head = re.search(r'WARNING: ThreadSanitizer: (.*?)(?: \(pid=\d+\))?\n', block)
        if not head:
            continue
        stacks, current = [], None
        for line in block.splitlines():
            if re.match(r'^\s+#\d+ ', line):
                if current is None:
                    current = []
                    stacks.append(current)
                current.append(line)
            elif line.strip() == '' or not line.startswith('    '):
                current = None
        tops = [t for t in (top(s) for s in stacks[:2]) if t]
        if not tops:
            continue
        # Ours when our code is on top of either stack: a suppression that
        # matched the other one would hide it just as well.
        project = any(re.sub(r'^(\.\./)+', '', t[1]).startswith(ours) for t in tops)
        key = (head.group(1), tuple(re.sub(r' \(.*\)$', '', t[2].split(' ', 1)[1]) for t in tops))
        families[key].append((name, project))

tests = failed = 0
with open(test_log, errors='replace') as f:
    for line in f:
        m = re.search(r'(\d+)% tests passed, (\d+) tests failed out of (\d+)', line)
        if m:
            failed, tests = int(m.group(2)), int(m.group(3))

ourfamilies = [(k, v) for k, v in families.items() if any(p for _, p in v)]
print()
print(f'ThreadSanitizer run: {tests} tests, {failed} failed; '
      f'{sum(len(v) for v in families.values())} reports in {len(families)} families, '
      f'{len(ourfamilies)} with our code on top')
for (kind, tops), v in sorted(families.items(), key=lambda kv: -len(kv[1])):
    mark = 'OURS ' if any(p for _, p in v) else 'lib  '
    programs = sorted({re.sub(r'^report\.(.*)\.\d+$', r'\1', n) for n, _ in v})
    print(f'{mark}{len(v):5d}  {kind}  [{", ".join(programs[:4])}{"..." if len(programs) > 4 else ""}]')
    for t in tops:
        print(f'         {t}')
sys.exit(1 if ourfamilies else 0)
EOF
summary=$?
echo "reports: $reports"
if [ "$status" -eq 0 ]; then status=$summary; fi
exit "$status"

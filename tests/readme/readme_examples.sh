#!/usr/bin/env bash
# Runs every example command of README.md against one build tree and checks
# its exit status and one line of its output, so the README cannot drift from
# the code.
#
# Usage: readme_examples.sh SOURCE_DIR BUILD_DIR
#
# The examples are the lines of ```sh blocks that begin with "$ ". After each
# one, in the same block:
#   # -> TEXT    required: some line of its output (standard output and error
#                together) contains TEXT
#   # exit N     its exit status is N (0 when this line is absent)
# Other lines of a block are left alone. The commands run with bash, one after
# the other, from a copy of the repository root made of symbolic links to its
# entries, where "build" points at BUILD_DIR: the README's build/... paths then
# reach the build under test, whichever folder it is, and files that an
# example writes beside the root's entries stay in the copy, which is removed
# afterwards.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2
    exit 2
fi
src=$(cd "$1" && pwd) || exit 2
build=$(cd "$2" && pwd) || exit 2
readme=$src/README.md

root=$(mktemp -d "${TMPDIR:-/tmp}/readme-root.XXXXXX") || exit 2
trap 'rm -rf "$root"' EXIT
for entry in "$src"/* "$src"/.[!.]*; do
    [ -e "$entry" ] || continue
    name=${entry##*/}
    [ "$name" = build ] && continue
    ln -s "$entry" "$root/$name"
done
ln -s "$build" "$root/build"
# In a sanitizer build the filter device stand-in, preloaded by the kvfc
# examples, comes before the sanitizer's runtime; that order is harmless.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

# One record per example: line number, command, expected text, status.
examples=$root/.examples
awk -v out="$examples" '
    function flush() {
        if (cmd != "") {
            if (want == "") {
                printf "README.md:%d: example has no \"# -> TEXT\" line\n", at > "/dev/stderr"
                bad = 1
            }
            printf "%d\t%s\t%s\t%d\n", at, cmd, want, status > out
        }
        cmd = ""; want = ""; status = 0
    }
    /^```sh[ \t]*$/ { inblock = 1; next }
    /^```/ { if (inblock) flush(); inblock = 0; next }
    !inblock { next }
    /^\$ / { flush(); cmd = substr($0, 3); at = NR; next }
    /^# -> / {
        if (cmd == "") { printf "README.md:%d: \"# ->\" without a command\n", NR > "/dev/stderr"; bad = 1 }
        want = substr($0, 6); next
    }
    /^# exit [0-9]+[ \t]*$/ {
        if (cmd == "") { printf "README.md:%d: \"# exit\" without a command\n", NR > "/dev/stderr"; bad = 1 }
        status = $3 + 0; next
    }
    END { flush(); exit bad }
' "$readme" || exit 1
touch "$examples"

total=0
failed=0
while IFS=$'\t' read -r at cmd want status; do
    total=$((total + 1))
    out=$(cd "$root" && timeout 120 bash -c "$cmd" 2>&1 </dev/null)
    rc=$?
    if [ "$rc" -ne "$status" ]; then
        echo "FAIL README.md:$at: $cmd"
        echo "  exit status $rc, README says $status; output:"
        sed 's/^/    /' <<<"$out" | head -20
        failed=$((failed + 1))
    elif ! grep -qF -- "$want" <<<"$out"; then
        echo "FAIL README.md:$at: $cmd"
        echo "  no line contains: $want; output:"
        sed 's/^/    /' <<<"$out" | head -20
        failed=$((failed + 1))
    else
        echo "ok   README.md:$at: $cmd"
    fi
done <"$examples"

if [ "$total" -eq 0 ]; then
    echo "README.md holds no example (\`\`\`sh blocks with \"\$ \" lines)"
    exit 1
fi
echo "$((total - failed)) of $total README examples passed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# run_fuzzers.sh with stand-in targets in a build folder whose path has a
# space: a target that finds a crash has its input kept under
# fuzz-findings/TARGET/, and the printed rerun command, run as printed,
# reruns that input; a clean target leaves no findings folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build="$work/build dir"
mkdir -p "$build/bin"
readonly kCrashing=product_info_fuzzer

# A stand-in libFuzzer target: the crashing one writes its finding where
# -artifact_prefix says and fails; run on an input, it names the input.
for seed in "$here"/corpus/*/; do
    name=$(basename "$seed")
    cat > "$build/bin/$name" <<STUB
#!/usr/bin/env bash
for arg; do case \$arg in -artifact_prefix=*) prefix=\${arg#-artifact_prefix=} ;; esac; done
if [ \$# -eq 1 ]; then echo "reran \$1"; exit 0; fi
[ "$name" = "$kCrashing" ] || { echo "Done 1 runs in 0 second(s)"; exit 0; }
printf 'boom' > "\${prefix}crash-0001"
exit 1
STUB
    chmod +x "$build/bin/$name"
done

fail() {
    echo "FAIL: $*" >&2
    echo "$output" >&2
    exit 1
}

status=0
output=$(ASAN_OPTIONS="a=1:b=2" "$here/run_fuzzers.sh" "$build" 1 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "the run ended with status $status, not 1"
kept="$build/fuzz-findings/$kCrashing/crash-0001"
[ "$(cat "$kept" 2>/dev/null)" = boom ] || fail "the crash input was not kept at $kept"
[ "$(ls "$build/fuzz-findings")" = "$kCrashing" ] || fail "findings folders of clean targets were left"
rerun=$(grep '^  rerun: ' <<< "$output" | sed 's/^  rerun: //')
[ "$(grep -c . <<< "$rerun")" -eq 1 ] || fail "expected one rerun command"
[[ $rerun == "ASAN_OPTIONS="* ]] || fail "the rerun command lacks the sanitizer options"
[ "$(eval "$rerun")" = "reran $kept" ] || fail "the rerun command does not rerun $kept"
echo "PASS"

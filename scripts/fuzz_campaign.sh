#!/bin/bash
# Runs a libFuzzer campaign over fuzz targets built by `make fuzz`, then merges the inputs that
# reached new edges into the checked-in corpora (fuzz/corpus/<target>), which `make test` replays.
#
#   scripts/fuzz_campaign.sh [-t seconds per target] [-j targets at once] [target ...]
#
# Without targets it runs every one. Each target works in build/fuzz/campaign/<target>/ (its
# growing corpus, log and any crash, leak or timeout input). Extra libFuzzer flags come from
# FUZZ_FLAGS (for example -use_value_profile=1). AddressSanitizer keeps one frame per allocation:
# with its default stacks a long run grows by gigabytes without leaking anything.
set -euo pipefail

seconds=600
jobs=4
while getopts "t:j:" option; do
    case $option in
        t) seconds=$OPTARG ;;
        j) jobs=$OPTARG ;;
        *) echo "usage: $0 [-t seconds] [-j jobs] [target ...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

root=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${FUZZ_BIN_DIR:-$root/build/fuzz/fuzz}
work_root=${FUZZ_WORK_DIR:-$root/build/fuzz/campaign}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for source in "$root"/fuzz/*.cpp; do
        targets+=("$(basename "$source" .cpp)")
    done
fi

run_one() {
    local target=$1 work=$work_root/$1
    local binary=$bin_dir/$target
    if [ ! -x "$binary" ]; then
        echo "$target: not built (run make fuzz)" >&2
        return 1
    fi
    mkdir -p "$work/corpus" "$root/fuzz/corpus/$target"
    cp -n "$root/fuzz/corpus/$target"/* "$work/corpus/" 2>/dev/null || true
    ASAN_OPTIONS=malloc_context_size=1:${ASAN_OPTIONS:-} "$binary" -max_total_time="$seconds" \
        -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" \
        ${FUZZ_FLAGS:-} "$work/corpus" >"$work/log" 2>&1 || true
    local before after
    before=$(ls "$root/fuzz/corpus/$target" | wc -l)
    ASAN_OPTIONS=malloc_context_size=1 "$binary" -merge=1 "$root/fuzz/corpus/$target" "$work/corpus" \
        >"$work/merge.log" 2>&1 || true
    after=$(ls "$root/fuzz/corpus/$target" | wc -l)
    local rate findings
    rate=$(grep -a 'stat::average_exec_per_sec' "$work/log" | awk '{print $2}' || true)
    findings=$(ls "$work" | grep -cE '^(crash|leak|timeout|oom|slow-unit)-' || true)
    echo "$target: ${rate:-?} exec/s, corpus $before -> $after, findings $findings"
}
export -f run_one
export root bin_dir work_root seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

# Wall time of each stage of a script, and a table of them when it ends. Sourced by .ci/run and
# scripts/test; `stage NAME` ends the running stage and starts the next, `stage_end` ends it.
#
# A script run by another that already keeps the table (through TOVRIN_STAGE_LOG) adds its
# stages there, so the outermost script prints one table of everything. A stage that compiled
# anything prints ccache's hit rate for its own compiles.

if [ -z "${TOVRIN_STAGE_LOG:-}" ]; then
  TOVRIN_STAGE_LOG=$(mktemp)
  export TOVRIN_STAGE_LOG
  _stages_own=true
else
  _stages_own=false
fi
_stage_name=""
_stage_start=0
_stage_cache=""

# "hits misses" of ccache so far, or nothing where it is not installed or does not answer.
_stage_cache_counts() {
  local ccache
  ccache=$(command -v ccache) && [ -x "$ccache" ] || return 0
  { "$ccache" --print-stats 2>/dev/null || true; } | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses += $2 }
    END { print hits + 0, misses + 0 }'
}

_stage_minutes() {
  printf '%d:%02d' $(($1 / 60)) $(($1 % 60))
}

_stage_end() {
  local outcome=$1
  [ -n "$_stage_name" ] || return 0
  local took=$(($(date +%s) - _stage_start))
  local cache=""
  if [ -n "$_stage_cache" ]; then
    local now
    now=$(_stage_cache_counts)
    local hits=$((${now% *} - ${_stage_cache% *})) misses=$((${now#* } - ${_stage_cache#* }))
    if ((hits + misses > 0)); then
      cache="ccache $((100 * hits / (hits + misses)))% of $((hits + misses))"
      echo "   $_stage_name: ccache hits $hits, misses $misses"
    fi
  fi
  echo "   $_stage_name: $(_stage_minutes "$took") ($outcome)"
  printf '%s\t%s\t%s\t%s\n' "$_stage_name" "$took" "$outcome" "$cache" >>"$TOVRIN_STAGE_LOG"
  _stage_name=""
}

# Ends the running stage, as before handing over to a script that times its own.
stage_end() {
  _stage_end done
}

stage() {
  _stage_end done
  _stage_name=$1
  _stage_start=$(date +%s)
  _stage_cache=$(_stage_cache_counts)
  echo "== $1"
}

_stages_finish() {
  local status=$?
  if ((status == 0)); then _stage_end done; else _stage_end failed; fi
  if $_stages_own; then
    local total=0
    echo "== stages"
    while IFS=$'\t' read -r name took outcome cache; do
      printf '   %-22s %7s  %-6s %s\n' "$name" "$(_stage_minutes "$took")" "$outcome" "$cache"
      total=$((total + took))
    done <"$TOVRIN_STAGE_LOG"
    printf '   %-22s %7s\n' "total" "$(_stage_minutes "$total")"
    rm -f "$TOVRIN_STAGE_LOG"
  fi
  return "$status"
}
trap _stages_finish EXIT

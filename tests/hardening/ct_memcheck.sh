#!/usr/bin/env bash
# Runs tests/hardening/ct_driver.cpp's program under valgrind's memcheck, the secret seeds marked
# undefined: a branch or a memory address that depends on a secret shows as the use of an
# uninitialised value. Passes when the program works and memcheck reports no error at all.
# Usage: ct_memcheck.sh PROGRAM
set -euo pipefail
prog=$1
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes --leak-check=no \
  --num-callers=30 --log-file="$log" "$prog" || status=$?
errors=$(grep -Eo 'ERROR SUMMARY: [0-9]+' "$log" | grep -Eo '[0-9]+$' || echo unknown)
if [ "$status" -ne 0 ] || [ "$errors" != 0 ]; then
  cat "$log"
  echo "FAIL: status $status, $errors memcheck errors (secret-dependent branches or addresses above)"
  exit 1
fi
echo "ok: no branch or address depends on the secrets (memcheck: 0 errors)"

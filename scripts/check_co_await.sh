#!/usr/bin/env bash
# Lists every co_await whose operand is not a named local (design.md section
# 1): g++ 12 destroys temporaries built in a co_await full-expression twice or
# at the wrong time, so an operand is made first and awaited by name:
#   auto read = conn->Read(buf);
#   auto n = co_await std::move(read);
# Accepted operands: std::move(name), std::move(*name), a bare name, and
# this_coro::executor / cancellation_state. Comment lines are skipped.
# Usage: scripts/check_co_await.sh [source root]; exits 1 when a site is found.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

# lib/runtime/co_await_temporary_test.cpp keeps the bad forms on purpose: it
# measures the compiler fault.
skip='^\./build/|^\./lib/runtime/co_await_temporary_test\.cpp$'

found=$(find . -path ./build -prune -o -path ./.git -prune -o \( -name '*.cpp' -o -name '*.h' \) -print |
  grep -vE "$skip" | sort | xargs perl -ne '
    next if m{^\s*//};
    my $code = $_;
    $code =~ s{//.*$}{};
    my $bad = 0;
    while ($code =~ /\bco_await\b\s*(.*)$/g) {
      my $rest = $1;
      pos($code) = length($code) - length($rest);
      next if $rest =~ /^std::move\(\s*\*?[A-Za-z_]\w*\s*\)(?!\s*(?:\.|->|\(|\[))/;
      next if $rest =~ /^(?:(?:boost::)?asio::)?this_coro::(?:executor|cancellation_state)\b/;
      next if $rest =~ /^[A-Za-z_]\w*\s*[;)]/;
      $bad = 1;
    }
    print "$ARGV:$.:$_" if $bad;
  } continue { close ARGV if eof' || true)

if [[ -n "$found" ]]; then
  echo "co_await on an unnamed operand (name it first, then co_await std::move(name)):"
  echo "$found"
  exit 1
fi

// One machine-readable figure of a benchmark, for scripts/bench:
//   RESULT <tab> figure <tab> ours <tab> baseline <tab> unit <tab> goal
// ours and baseline are measured in the same run on the same work; the
// ratio is ours / baseline. goal is a bound on that ratio (">=0.9",
// "<=2") or "-" for none; a baseline of "-" means the figure has none.
#ifndef KORA_BENCH_RESULT_H
#define KORA_BENCH_RESULT_H

#include <stdio.h>

static inline void benchResult(const char *figure, double ours, double baseline, const char *unit,
                               const char *goal)
{
    if (baseline > 0)
        printf("RESULT\t%s\t%.6g\t%.6g\t%s\t%s\n", figure, ours, baseline, unit, goal);
    else
        printf("RESULT\t%s\t%.6g\t-\t%s\t%s\n", figure, ours, unit, goal);
    fflush(stdout);
}

#endif

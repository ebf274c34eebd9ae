#!/usr/bin/env python3
# bench/accuracy_figures.py: the arithmetic of bench/accuracy.
#   folds SEED K OUT FILE...   shuffles the files with a fixed seed and writes
#                              OUT/fold-N.list (N = 0..K-1), every K-th file
#                              of the shuffled order into one fold
#   report OUT.md RESULTS      reads RESULTS (lines "fold method class score")
#                              and writes the table of spam caught at 0.1 %
#                              and 0.5 % of ham flagged and the ROC area
# A message counts as flagged when its score is at or above the threshold;
# the threshold is the lowest one that flags no more than the given share of
# the ham, so tied scores are flagged together or not at all.
import random
import statistics
import sys


def folds(seed, k, out, files):
    files = sorted(files)
    random.Random(seed).shuffle(files)
    for n in range(k):
        with open(f"{out}/fold-{n}.list", "w") as f:
            for path in files[n::k]:
                f.write(path + "\n")


def caught_at(ham, spam, share):
    allowed = int(share * len(ham))
    ranked = sorted(ham, reverse=True)
    if allowed >= len(ranked):
        return 1.0
    # Every ham above the (allowed+1)-th highest would be flagged with it.
    bar = ranked[allowed]
    return sum(1 for s in spam if s > bar) / len(spam)


def roc_area(ham, spam):
    # Mann-Whitney: the share of (spam, ham) pairs ranked right, ties half.
    scored = sorted([(s, 1) for s in spam] + [(h, 0) for h in ham])
    rank_sum = 0.0
    i = 0
    while i < len(scored):
        j = i
        while j < len(scored) and scored[j][0] == scored[i][0]:
            j += 1
        mean_rank = (i + 1 + j) / 2.0
        rank_sum += mean_rank * sum(1 for t in scored[i:j] if t[1] == 1)
        i = j
    n1, n0 = len(spam), len(ham)
    return (rank_sum - n1 * (n1 + 1) / 2.0) / (n1 * n0)


def report(out, results, header):
    data = {}
    order = []
    with open(results) as f:
        for line in f:
            fold, method, cls, score = line.split()
            if method not in order:
                order.append(method)
            data.setdefault((int(fold), method), {"ham": [], "spam": []})[cls].append(float(score))
    fold_ids = sorted({k[0] for k in data})
    figures = {}
    for (fold, method), d in data.items():
        figures[(fold, method)] = (caught_at(d["ham"], d["spam"], 0.001),
                                   caught_at(d["ham"], d["spam"], 0.005),
                                   roc_area(d["ham"], d["spam"]))
    lines = [header, ""]
    lines.append("| scoring | spam caught at 0.1 % ham flagged | at 0.5 % ham flagged | ROC area |")
    lines.append("|---|---|---|---|")
    for method in order:
        cells = []
        for i in range(3):
            v = [figures[(f, method)][i] for f in fold_ids if (f, method) in figures]
            if i < 2:
                cells.append(f"{100 * statistics.mean(v):.1f} % ({100 * min(v):.1f} to {100 * max(v):.1f})")
            else:
                cells.append(f"{statistics.mean(v):.5f} ({min(v):.5f} to {max(v):.5f})")
        lines.append(f"| {method} | " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("Mean over the folds, lowest to highest fold in brackets. Per fold "
                 "(spam caught at 0.1 % / at 0.5 % / ROC area):")
    lines.append("")
    lines.append("| scoring | " + " | ".join(f"fold {f}" for f in fold_ids) + " |")
    lines.append("|---|" + "---|" * len(fold_ids))
    for method in order:
        cells = []
        for f in fold_ids:
            a, b, c = figures[(f, method)]
            cells.append(f"{100 * a:.1f} / {100 * b:.1f} / {c:.5f}")
        lines.append(f"| {method} | " + " | ".join(cells) + " |")
    text = "\n".join(lines) + "\n"
    with open(out, "w") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    if sys.argv[1] == "folds":
        folds(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:])
    elif sys.argv[1] == "report":
        report(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")

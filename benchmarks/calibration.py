"""Calibration of the group tests, intervals and effect sizes by simulation.

    python3 benchmarks/calibration.py            # 400 data sets per null design
    WEXA_CALIBRATION_SETS=100 python3 benchmarks/calibration.py

Every data set comes from `wexa.simulation.nested_table` with its own seed:
teams of 3 to 5 speakers, one meeting each, real differences between teams
and, unless a shift is planted, none between the groups. The table gives,
per design, the share of p-values below .05 (about .05 is right under a
null; the binomial 95 % interval is printed beside it), the coverage of
95 % intervals (about .95 is right) and the median of the effect sizes.
Printed like the benchmark table; nothing is asserted."""
from __future__ import annotations

import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import wexa  # noqa: E402
from wexa.simulation import NestedDesign, nested_table  # noqa: E402

SETS = int(os.environ.get("WEXA_CALIBRATION_SETS", "400"))
PERMUTATIONS = 199
CODES = [f"C{k}" for k in range(6)]
UNITS = ["group", "team", "speaker"]
MEANS = wexa.MeansRotation("group", "a", "b")


def accumulate(design: NestedDesign, seed: int, units=UNITS):
    return wexa.accumulate(nested_table(design, seed), units=units, conversation="team", codes=CODES, window=3)


def binomial_interval(hits: int, n: int) -> str:
    from scipy import stats

    low, high = stats.binomtest(hits, n).proportion_ci(0.95)
    return f"[{low:.3f}, {high:.3f}]"


def rate(values: list[float], what: str, design: str, reference: str = "") -> str:
    values = np.asarray(values, dtype=float)
    tested = values[~np.isnan(values)]
    hits = int((tested < 0.05).sum())
    shown = f"{hits / len(tested):.3f} {binomial_interval(hits, len(tested))}" if len(tested) else "no p"
    return f"{design:<44} {what:<50} {len(values):>5} {shown:>24}  {reference}"


def quietly(function, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return function(*args, **kwargs)


def null_designs(rows: list[str]) -> None:
    flat = NestedDesign(assign="speaker", team_effect=0.0, speaker_effect=0.4)
    nested = NestedDesign()
    p_flat, p_nested, p_units, d_nested, dh_nested, untested = [], [], [], [], [], []
    for seed in range(SETS):
        model = wexa.fit(accumulate(flat, seed, units=["team", "speaker"]), wexa.MeansRotation("group", "a", "b"))
        p_flat.append(wexa.separation(model, "group", "a", "b", permutations=PERMUTATIONS, seed=seed)
                      .iloc[0]["p_permutation"])
        model = wexa.fit(accumulate(nested, seed), MEANS)
        row = wexa.separation(model, "group", "a", "b", permutations=PERMUTATIONS, seed=seed).iloc[0]
        p_nested.append(row["p_permutation"])
        d_nested.append(row["cohens_d"])
        dh_nested.append(row["d_heldout"])
        p_units.append(quietly(wexa.separation, model, "group", "a", "b", permutations=PERMUTATIONS, seed=seed,
                               cluster=False).iloc[0]["p_permutation"])
    for seed in range(SETS // 4):
        model = wexa.fit(accumulate(NestedDesign(teams=2), seed), MEANS)
        untested.append(quietly(wexa.separation, model, "group", "a", "b", permutations=PERMUTATIONS)
                        .iloc[0]["p_permutation"])
    rows.append(rate(p_flat, "p_permutation < .05 (units)", "flat: labels per speaker, no team effect"))
    rows.append(rate(p_nested, "p_permutation < .05 (default: teams)", "nested: labels per team, teams differ"))
    rows.append(rate(p_units, "p_permutation < .05 (--cluster none)", "nested: labels per team, teams differ",
                     "the unit-level test this replaces"))
    rows.append(f"{'nested: labels per team, teams differ':<44} {'median Cohens d (in-sample)':<50} "
                f"{len(d_nested):>5} {np.median(d_nested):>24.3f}")
    rows.append(f"{'nested: labels per team, teams differ':<44} {'median d_heldout':<50} "
                f"{len(dh_nested):>5} {np.nanmedian(dh_nested):>24.3f}  (0 is right)")
    rows.append(f"{'confounded: one team per group':<44} {'share with no p-value':<50} {len(untested):>5} "
                f"{np.mean(np.isnan(untested)):>24.3f}  (1 is right)")


def planted_effect(rows: list[str]) -> None:
    design = NestedDesign(shift=0.25)
    # The reference: the same kind of axis on a large independent sample of
    # the same design, where choosing the axis inflates d no more.
    big = NestedDesign(teams=240, shift=0.25)
    reference = float(np.median([wexa.separation(wexa.fit(accumulate(big, 10_000 + k), MEANS), "group", "a", "b",
                                                 permutations=0).iloc[0]["cohens_d"] for k in range(3)]))
    heldout, covered, power = [], [], []
    for seed in range(SETS // 4):
        row = wexa.separation(wexa.fit(accumulate(design, seed), MEANS), "group", "a", "b",
                              permutations=PERMUTATIONS, seed=seed).iloc[0]
        heldout.append(row["d_heldout"])
        covered.append(row["d_heldout_lower"] <= reference <= row["d_heldout_upper"])
        power.append(row["p_permutation"])
    rows.append(f"{'planted shift 0.25, labels per team':<44} {'median d_heldout':<50} {len(heldout):>5} "
                f"{np.nanmedian(heldout):>24.3f}  reference d (240 teams) {reference:.3f}")
    rows.append(f"{'planted shift 0.25, labels per team':<44} {'d_heldout interval covers reference':<50} "
                f"{len(covered):>5} {np.mean(covered):>24.3f}")
    rows.append(rate(power, "p_permutation < .05 (power)", "planted shift 0.25, labels per team"))


def three_groups(rows: list[str]) -> None:
    null, shifted = [], []
    for seed in range(SETS // 2):
        model = wexa.fit(accumulate(NestedDesign(teams=12, groups=("a", "b", "c")), seed), "svd")
        null.append(wexa.group_differences(model, "group", permutations=PERMUTATIONS, seed=seed)
                    ["p_permutation"][0])
    for seed in range(SETS // 8):
        design = NestedDesign(teams=12, groups=("a", "b", "c"), shift=1.0)
        model = wexa.fit(accumulate(design, seed), "svd")
        shifted.append(wexa.group_differences(model, "group", permutations=PERMUTATIONS, seed=seed)
                       ["p_permutation"][0])
    rows.append(rate(null, "omnibus p < .05", "three groups, labels per team, no shift"))
    rows.append(rate(shifted, "omnibus p < .05 (power)", "three groups, one shifted by 1.0"))


def held_out(rows: list[str]) -> None:
    values = []
    for seed in range(SETS // 2):
        acc = accumulate(NestedDesign(teams=24), seed)
        teams = acc.units[["group", "team"]].drop_duplicates()
        fitted = teams.groupby("group")["team"].apply(lambda s: list(s)[::2]).sum()
        chosen = acc.units["team"].isin(fitted).to_numpy()
        model = wexa.fit(acc, MEANS, where=chosen)
        projection = model.project(acc.subset(~chosen))
        values.append(wexa.separation(projection, "group", "a", "b", permutations=PERMUTATIONS, seed=seed)
                      .iloc[0]["p_permutation"])
    rows.append(rate(values, "p_permutation < .05", "held out: half the teams projected, null"))


def coverage(rows: list[str]) -> None:
    """Coverage of the replicate mean by the 95 % intervals: the goodness of
    fit (jackknife), and the group means on a fixed axis (a model fitted to
    a large sample, every replicate projected into it)."""
    design = NestedDesign()
    reference = wexa.fit(accumulate(NestedDesign(teams=120), 99_999), MEANS)
    fits = {"team": [], "units": []}
    means = {"team": [], "units": []}
    for seed in range(SETS // 2):
        acc = accumulate(design, seed)
        for level in fits:
            model = wexa.fit(acc, MEANS, cluster="team" if level == "team" else None)
            fits[level].append(model.goodness_of_fit.loc[0, ["r", "ci_lower", "ci_upper"]].to_numpy(dtype=float))
            summary = quietly(wexa.group_summary, reference.project(acc), "group", ["MR1"],
                              cluster=None if level == "team" else False)
            means[level].append(summary.loc[summary["group"] == "a", ["mean", "ci_lower", "ci_upper"]]
                                .to_numpy(dtype=float)[0])
    for what, table in (("goodness of fit r (MR1)", fits), ("group mean on a fixed MR1", means)):
        for level, values in table.items():
            values = np.array(values)
            centre = values[:, 0].mean()
            covered = np.mean((values[:, 1] <= centre) & (centre <= values[:, 2]))
            label = "whole teams" if level == "team" else "units (the old interval)"
            figure = f"{what}, over {label}"
            rows.append(f"{'coverage: labels per team, teams differ':<44} {figure:<50} "
                        f"{len(values):>5} {covered:>24.3f}  (0.95 is right)")


def main() -> None:
    start = time.perf_counter()
    header = f"{'design':<44} {'figure':<50} {'sets':>5} {'value [95 % CI]':>24}  note"
    print(header)
    print("-" * len(header))
    for part in (null_designs, planted_effect, three_groups, held_out, coverage):
        rows: list[str] = []
        part(rows)
        for row in rows:
            print(row, flush=True)
    print(f"({time.perf_counter() - start:.0f} s, {PERMUTATIONS} relabellings per test)")


if __name__ == "__main__":
    main()

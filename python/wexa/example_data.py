"""The bundled example: coded team meetings in two conditions.

Sixteen teams of three to five speakers hold one meeting each; every meeting
has 200 to 349 coded lines with eight codes. Half the teams work under a
critique "protocol", half are the "control". Each line is spoken in one of
five kinds of episode (probing, proposing, critiquing, building on an idea,
wrapping up), and an episode tends to continue for a few lines across
speakers; each kind of episode switches each code on with its own
probability. The two conditions differ in how often they enter each kind of
episode (protocol teams probe and critique, control teams propose and build),
and so in which codes co-occur within a few lines: a model with a means
rotation between the conditions separates them on its first axis.

`generate_example` makes the table from a fixed seed with numpy's PCG64
generator, drawing nothing but uniform doubles (whose stream numpy keeps
stable), so the same table comes out on every machine.
`load_example` reads the copy shipped with the package; running this module
rewrites that copy:

    python -m wexa.example_data [PATH]
"""
from __future__ import annotations

import sys
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Optional, Sequence

import numpy as np
import pandas as pd

__all__ = ["ExampleDesign", "EXAMPLE", "generate_example", "load_example", "EXAMPLE_FILE"]

EXAMPLE_FILE = "example_meetings.csv"
SEED = 20240917

CODES = ("Question", "Idea", "Evidence", "Critique", "Plan", "Agreement", "Constraint", "Reflection")
CONDITIONS = ("control", "protocol")

# Probability of each code (columns, in CODES order) on a line of each kind
# of episode (rows).
_EPISODES = np.array([
    # Quest Idea  Evid  Crit  Plan  Agree Cons  Refl
    [0.70, 0.10, 0.40, 0.05, 0.05, 0.05, 0.30, 0.05],  # probing
    [0.15, 0.80, 0.05, 0.05, 0.30, 0.10, 0.05, 0.05],  # proposing
    [0.10, 0.25, 0.50, 0.70, 0.05, 0.02, 0.40, 0.05],  # critiquing
    [0.05, 0.45, 0.05, 0.02, 0.40, 0.65, 0.05, 0.10],  # building on an idea
    [0.05, 0.05, 0.10, 0.05, 0.45, 0.30, 0.05, 0.65],  # wrapping up
])
# How often each condition enters each kind of episode.
_CONDITION_MIX = {
    "control": np.array([0.15, 0.30, 0.08, 0.32, 0.15]),
    "protocol": np.array([0.25, 0.20, 0.30, 0.10, 0.15]),
}
_TEAMS = 16
_CONTINUE_EPISODE = 0.55   # chance that a line stays in the episode of the line before
_OWN_STYLE = 0.4           # weight of a speaker's own habits against the condition's


@dataclass(frozen=True)
class ExampleDesign:
    """How to analyse the example table."""

    units: tuple[str, ...] = ("condition", "team", "speaker")
    conversation: tuple[str, ...] = ("team",)
    codes: tuple[str, ...] = CODES
    group_column: str = "condition"
    groups: tuple[str, str] = ("protocol", "control")
    window: int = 3  # what the CCD window analysis of the table suggests


EXAMPLE = ExampleDesign()


def _choose(u: float, weights: np.ndarray) -> int:
    """Index drawn from `weights` (summing to 1) with the uniform number u."""
    return min(int(np.searchsorted(np.cumsum(weights), u, side="right")), len(weights) - 1)


def _distribution(values: np.ndarray) -> np.ndarray:
    return values / values.sum()


def generate_example(seed: int = SEED) -> pd.DataFrame:
    """The example table: columns condition, team, line, speaker and one 0/1
    column per code, one row per line, meetings one after the other, lines
    in time order."""
    rng = np.random.Generator(np.random.PCG64(seed))
    frames = []
    for t in range(_TEAMS):
        condition = CONDITIONS[t % 2]
        team = f"T{t + 1:02d}"
        n_speakers = 3 + int(3 * rng.random())
        n_lines = 200 + int(150 * rng.random())
        activity = _distribution(0.3 + rng.random(n_speakers))
        styles = [_distribution((1 - _OWN_STYLE) * _CONDITION_MIX[condition]
                                + _OWN_STYLE * _distribution(rng.random(len(_EPISODES))))
                  for _ in range(n_speakers)]
        speakers = np.empty(n_lines, dtype=np.int64)
        coded = np.empty((n_lines, len(CODES)), dtype=np.int64)
        episode = -1
        for i in range(n_lines):
            speaker = _choose(rng.random(), activity)
            if episode < 0 or rng.random() >= _CONTINUE_EPISODE:
                episode = _choose(rng.random(), styles[speaker])
            coded[i] = rng.random(len(CODES)) < _EPISODES[episode]
            speakers[i] = speaker
        frame = pd.DataFrame(coded, columns=list(CODES))
        frame.insert(0, "speaker", [f"S{s + 1}" for s in speakers])
        frame.insert(0, "line", np.arange(1, n_lines + 1))
        frame.insert(0, "team", team)
        frame.insert(0, "condition", condition)
        frames.append(frame)
    return pd.concat(frames, ignore_index=True)


def load_example() -> pd.DataFrame:
    """The example table as shipped with the package (equal to
    `generate_example()`)."""
    with resources.files("wexa").joinpath("data", EXAMPLE_FILE).open("r", encoding="utf-8") as handle:
        return pd.read_csv(handle)


def write_example(path: Path) -> None:
    generate_example().to_csv(path, index=False, lineterminator="\n")


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    target = Path(args[0]) if args else Path(__file__).with_name("data") / EXAMPLE_FILE
    write_example(target)
    print(f"wrote {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Coded meetings simulated for a study design: teams of speakers, a label
given to whole teams (or to single speakers), real differences between teams,
and a planted difference between labels of any size, zero included.

Calibration needs data whose truth is known: with no planted difference, a
test should fall below .05 in 5 % of data sets and an effect size should
centre on 0, whatever the teams do. `nested_table` makes such data from a
seed, so that a simulation can be repeated exactly.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Sequence

import numpy as np
import pandas as pd

__all__ = ["NestedDesign", "nested_table"]

BASE_SEED = 20261217


@dataclass(frozen=True)
class NestedDesign:
    """A simulated study.

    teams : int
        Teams, each holding one meeting (the conversation).
    speakers : (int, int)
        Fewest and most speakers of a team.
    lines : (int, int)
        Fewest and most coded lines of a meeting.
    codes : int
        Code columns C0, C1, ...
    groups : sequence of str
        The labels; teams (or speakers, with `assign` "speaker") receive them
        in turn, so the groups are as even as the teams allow.
    assign : str
        "team": the label is given to whole teams; "speaker": to single
        speakers, independently of their team.
    team_effect : float
        Spread of the teams' own code propensities (log-odds scale): real
        differences between teams that no label explains.
    speaker_effect : float
        Spread of the speakers' own code propensities.
    shift : float
        Planted difference: the first group's log-odds of the first half of
        the codes raised by this much, of the second half lowered.
    """

    teams: int = 16
    speakers: tuple[int, int] = (3, 5)
    lines: tuple[int, int] = (120, 200)
    codes: int = 6
    groups: Sequence[str] = ("a", "b")
    assign: str = "team"
    team_effect: float = 0.6
    speaker_effect: float = 0.2
    shift: float = 0.0


def nested_table(design: NestedDesign, seed: int) -> pd.DataFrame:
    """One simulated table: columns "group", "team", "speaker", "line" and the
    codes; lines of a meeting in time order. Lines are spoken in short runs
    by one speaker, and a code tends to be answered by the next code within a
    few lines, so codes co-occur in windows."""
    rng = np.random.default_rng(seed)
    names = [f"C{k}" for k in range(design.codes)]
    # The codes' base rates belong to the design, not to the sample: every
    # seed draws another sample of the same population.
    base = np.random.default_rng(BASE_SEED).normal(-1.2, 0.3, design.codes)
    planted = np.where(np.arange(design.codes) < design.codes // 2, 1.0, -1.0) * design.shift
    frames = []
    team_labels = [design.groups[t % len(design.groups)] for t in rng.permutation(design.teams)]
    for team in range(design.teams):
        n_speakers = int(rng.integers(design.speakers[0], design.speakers[1] + 1))
        n_lines = int(rng.integers(design.lines[0], design.lines[1] + 1))
        team_logit = base + rng.normal(0.0, design.team_effect, design.codes)
        if design.assign == "team":
            labels = [team_labels[team]] * n_speakers
        else:
            labels = [design.groups[k] for k in rng.integers(0, len(design.groups), n_speakers)]
        speaker_logit = team_logit + rng.normal(0.0, design.speaker_effect, (n_speakers, design.codes))
        speaker_logit += np.array([planted * (label == design.groups[0]) for label in labels])
        # Turns: runs of one to three lines by one speaker.
        turns = rng.integers(0, n_speakers, n_lines)
        runs = np.repeat(turns, rng.integers(1, 4, n_lines))[:n_lines]
        probability = 1.0 / (1.0 + np.exp(-speaker_logit[runs]))
        coded = (rng.random((n_lines, design.codes)) < probability).astype(np.int64)
        # A code answers the next code a line later now and then: sequential
        # structure for the windows to find.
        echo = rng.random((n_lines - 1, design.codes)) < 0.25
        coded[1:] |= np.roll(coded[:-1], 1, axis=1) & echo
        frames.append(pd.DataFrame({
            "group": [labels[s] for s in runs],
            "team": f"T{team + 1:02d}",
            "speaker": [f"S{s + 1}" for s in runs],
            "line": np.arange(1, n_lines + 1),
            **{name: coded[:, k] for k, name in enumerate(names)},
        }))
    return pd.concat(frames, ignore_index=True)

"""A fit with a monotone constraint of the true sign and max_delta_step holds out about the loss
of the same fit without the constraint, from start margins well off the labels: the constrained
tree must choose its splits and cut its bounds on the values the step limit lets it keep, or a
split whose children both reach the limit holds its upper subtree's leaves there, and rows of that
subtree already past their labels move further along the sign tree after tree."""

import numpy as np
import pytest

import ornavex


def rows(task, seed, sign, shift, n):
    """Labels that rise (sign 1) or fall with x0, with a sine of x1 and a six-level code in x3
    (10 % NaN in x2), and start margins `shift` units (log, logit or label standard deviations)
    off the labels' level."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random(n) < 0.1, 2] = np.nan
    x[:, 3] = rng.integers(0, 6, size=n)
    level = 0.6 * sign * x[:, 0] + 0.4 * np.sin(2.0 * x[:, 1]) + np.array([0.3, -0.2, 0.1, 0.0, -0.4, 0.2])[
        x[:, 3].astype(int)]
    if task == "poisson":
        size = rng.uniform(0.2, 2.0, size=n)
        return x, rng.poisson(20.0 * size * np.exp(level)).astype(float), np.log(20.0 * size) + shift
    if task == "binary":
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(0.5 - 2.0 * level))).astype(float)
        return x, y, np.full(n, shift - 0.5)
    y = 3.0 * level + 0.5 * rng.normal(size=n)
    return x, y, np.full(n, shift * float(np.std(y)))


def held_out_loss(task, y, raw):
    if task == "poisson":
        terms = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / raw) - (y - raw), raw)
        return float(np.mean(terms))
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, raw) - y * raw))
    return float(np.sqrt(np.mean((y - raw) ** 2)))


def fitted(task, settings, constraint, shift, sign, rounds=150, seed=0):
    x, y, start = rows(task, seed, sign, shift, 1000)
    model = ornavex.OrnavexModel(**{"task": task, "max_depth": 4, "seed": 1,
                                    "cat_features": [False, False, False, True],
                                    "monotone_constraints": constraint, **settings})
    model.fit(x, y, rounds, init_score=start)
    return model


def free_and_constrained(task, settings, sign, shift):
    losses = []
    for constraint in ([0, 0, 0, 0], [sign, 0, 0, 0]):
        model = fitted(task, settings, constraint, shift, sign)
        x_new, y_new, start_new = rows(task, 1, sign, shift, 2000)
        losses.append(held_out_loss(task, y_new, np.asarray(model.predict(x_new, init_score=start_new))))
    return losses

"""Train a binary classifier on the Breast Cancer Wisconsin (Diagnostic) data, stop early on a
validation split, report held-out metrics on a test split, then save, load and predict."""
import os
import tempfile

import numpy as np

import ornavex

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "breast_cancer_wisconsin.csv")


def sigmoid(margin):
    return 1.0 / (1.0 + np.exp(-margin))


def roc_auc(y, score):
    """Area under the ROC curve from the rank sum of the positives (ties share their mean rank)."""
    order = np.argsort(score, kind="stable")
    ranks = np.empty(len(score))
    sorted_scores = score[order]
    start = 0
    while start < len(score):
        end = start
        while end + 1 < len(score) and sorted_scores[end + 1] == sorted_scores[start]:
            end += 1
        ranks[order[start:end + 1]] = (start + end) / 2.0 + 1.0
        start = end + 1
    positives = y == 1
    n_pos, n_neg = positives.sum(), (~positives).sum()
    return (ranks[positives].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg)


def log_loss(y, p):
    p = np.clip(p, 1e-15, 1.0 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p)))


table = np.loadtxt(DATA, delimiter=",", skiprows=1)
x, y = np.ascontiguousarray(table[:, :-1]), table[:, -1]
order = np.random.default_rng(7).permutation(len(y))
train, valid, test = np.split(order, [int(0.6 * len(y)), int(0.8 * len(y))])
print(f"data: {len(y)} tumours x {x.shape[1]} features, {int(y.sum())} malignant; "
      f"train {len(train)}, validation {len(valid)}, test {len(test)}", flush=True)

# verbose=25: a validation progress line on standard error every 25 rounds.
model = ornavex.OrnavexModel(task="binary", learning_rate=0.1, max_depth=4, early_stopping_rounds=20,
                             verbose=25, seed=7)
model.fit(x[train], y[train], 500, eval_x=x[valid], eval_y=y[valid])
print(f"trees kept: {model.n_trees()} (best validation log loss after {model.best_tree_count()} trees, "
      f"{len(model.val_loss_history())} rounds run)")

p_test = sigmoid(model.predict(x[test]))
print(f"test ROC AUC:  {roc_auc(y[test], p_test):.4f}")
print(f"test log loss: {log_loss(y[test], p_test):.4f}")
print(f"test accuracy: {np.mean((p_test > 0.5) == (y[test] == 1)):.4f}")

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "breast_cancer.json")
    model.save_model(path)
    loaded = ornavex.OrnavexModel.load_model(path)
    print(f"saved and loaded {os.path.getsize(path)} bytes; "
          f"same test predictions: {np.array_equal(loaded.predict(x[test]), model.predict(x[test]))}")

for row in test[:5]:
    p = sigmoid(loaded.predict(x[row:row + 1]))[0]
    print(f"  tumour {row:3d}: P(malignant) = {p:.3f}, diagnosis {'malignant' if y[row] else 'benign'}")

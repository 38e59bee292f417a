"""Evaluation scripts: each runs as python3 -m training.evaluate.<name>; what they share is in training.qmref."""

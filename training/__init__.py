"""Training, export and evaluation of the built-in models. The library is `training.qmref`; every other
module here is a script, run from the repository's top folder as `python3 -m training.<script>`."""

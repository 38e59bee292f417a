"""The library of training/: the float32 reference of the analysis features, the Lite and Full networks
and their payload formats (shared with training), the designed tables, the differentiable model of the
chain that training runs, the pairs, the validation clips, the metrics and the engine's command-line
tools. The scripts around it import only from here (see training/README.md)."""

"""Float32 reference of the analysis features, the Lite and Full networks and
their payload formats. The layer code here is shared with training."""

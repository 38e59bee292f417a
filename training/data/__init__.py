"""Scripts that make the speech data and the fixed pairs."""

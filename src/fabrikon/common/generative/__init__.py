"""Learning engines of the synthesizers and the resampling mock synthesizer."""

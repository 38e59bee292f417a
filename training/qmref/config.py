"""Constants and folders shared by the training chain, the pairs and the scripts."""

import os

TRAINING = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(TRAINING)
CACHE = os.path.join(TRAINING, "data", "cache")  # speech and pairs (training.data.prepare, make_pairs)
RUNS = os.path.join(TRAINING, "runs")  # training runs, exports and evaluation work (not in git)
CHECKPOINTS = os.path.join(TRAINING, "checkpoints")  # training states of the built-in models (in git)

RATE = 48000
SEED = 20261212
COMPRESS = 0.3
UNDER_WEIGHT = 4.0  # removing target energy costs this much more than leaving reverberation
# Weight of the waveform term: minus the signal-to-error ratio (dB, capped at 30 dB) of the
# overlap-added output against the target. The compressed spectral term alone favours quiet
# time-frequency cells (tails, noise floor) and let the models trade loud direct speech for them;
# the ratio is scale-dependent, so turning dry speech down costs too. At 0.02 the spectral term still
# dominated and SI-SDR stopped improving; at 0.1 both networks gained on reverberant speech and damaged
# dry speech less within 20 minutes.
WAVE_WEIGHT = 0.1
WAVE_CAP = 1e-3  # error floor relative to the target's energy: caps the ratio at 30 dB
# Hops from the start of a frame's last hop to the start of the ramp that applies
# its result: 2 with worker timing (the result is applied at the boundary after the
# frame's own), 1 on the inline path (applied at the frame's own boundary).
DELAY_HOPS = 2
SYNTHETIC = ("espeak", "festival", "festvox")  # speech sources that are text-to-speech
# Hop of the loss's frames in samples at 48 kHz (8 ms), whatever the network's hop: states trained at
# different hops are trained and compared against one objective.
LOSS_HOP = 384
# Full stages whose temporal blocks stay zero (exact identities: zero kernels,
# bias and shift give V = 0): the three widest stages, where the blocks would
# cost most of the training time.
FULL_IDENTITY_BLOCK_STAGES = (0, 1, 2)
CONTAINERS = os.path.join(ROOT, "engine", "model", "containers")  # the built-in models, embedded by the build

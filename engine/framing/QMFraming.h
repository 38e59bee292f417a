#pragma once

// The parts that move samples between the audio thread and an engine's worker thread, composed into one
// engine's sample path by QMHopPath (which QMFramedEngine, the lifecycle both engines share, holds):
//   QMAnalysisRing     the last N input samples and the hop boundaries (audio thread)
//   QMFrameQueue       frames from the audio thread to the worker (single producer, single consumer)
//   QMResultExchange   results from the worker to the audio thread (triple buffer)
//   QMAnalysisWorker   the worker thread and its idle polling
//
// Real-time rules, for everything the audio thread runs here: no allocation, no lock, no system call and
// no waiting for the worker. Every buffer has a fixed size for the longest frame (maxFrameLength) and
// exists before audio starts; the only values the two threads share are the queue indices and the
// exchange's shared index, all atomics. The worker takes no lock either.

namespace pse
{
/** Longest analysis frame any row may select, in samples. */
inline constexpr int maxFrameLength = 3072;
} // namespace pse

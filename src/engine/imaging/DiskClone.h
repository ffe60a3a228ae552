// Imaging (mode 11): copies the job's region into an image file of the
// region's size, each byte at its own offset, with a rescue map beside it.
//
// It runs on the job's thread with a reading loop of its own rather than
// the scan's chunk ring: the map records which sectors were read, down to
// the sector, and a resumed run reads only what is missing, which whole
// chunks handed through a ring cannot express. The job's control is the
// same: Pause, Continue and Stop, the device-lost question, the progress
// record (kind 14) through engine.progress.
//
// Three passes, as careful imaging tools make them: copying in large reads
// (8 MiB, 1 MiB requests) where a failed request is stepped over and left
// for later; then the failed areas in 32 KiB pieces; then what still
// failed, sector by sector, until only the sectors that cannot be read are
// left, each marked bad. What is not read stays zeros in the image.
#pragma once

namespace kestrun {

class ScanJob;

// The whole run, from opening the image to the final message; its outcome
// goes to the engine's imagingOutcome. False when it could not start (the
// user was told why).
bool DiskCloneHandThread(ScanJob& job);

}  // namespace kestrun

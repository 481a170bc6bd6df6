#pragma once

// Process-wide health of the hardware encoders. Both start usable; the first
// initialisation failure of a hardware encoder clears its flag for the rest
// of the run, and every later encoder choice of every Conductor skips it.
// Read and written from the encoder threads of all streams (atomics: a stale
// read only means one more attempt on a path that has just failed).

namespace vesk {

bool NvEncUsable();
bool QsvEncUsable();
void MarkNvEncUnusable();
void MarkQsvEncUnusable();

// Makes both usable again (tests only; the agent never does this).
void ResetEncoderHealthForTesting();

}  // namespace vesk

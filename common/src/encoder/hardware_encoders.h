#pragma once

// Puts the NVENC and Quick Sync encoders behind the encoder adapter. Called
// once at start-up, before any peer connection exists. A program that calls
// it links the Media SDK dispatcher (vesk_mfx_runtime) or, in tests, its
// fake.

namespace vesk {

void RegisterHardwareEncoders();

}  // namespace vesk

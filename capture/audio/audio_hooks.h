#pragma once

#include <cstdint>

namespace vesk::capture::audio {

// Game audio capture: hooks of the Core Audio render path (render client
// GetBuffer/ReleaseBuffer, audio client GetService/IsFormatSupported and,
// for the K1 family, Stop) that find the render client carrying the game's
// sound and copy each buffer it releases into the audio ring as one packet
// while the agent's credit allows.
//
// Two variants: the common one (mrrwv64, k2v64, k1v64) and the one of
// TSv64, which takes the sample size from the default endpoint's device
// format and has no family rules.
enum class Variant { kCommon, kTS };

// One installation attempt: 0 on success, else 12008 (audio set-up failed)
// or 12009 (a hook could not be committed), with the last error in the
// control block's `detail`.
uint32_t InstallAudioHooks(Variant variant);

// Audio hook threads of the modules.
void TsAudioThread();    // every 1000 ms until installed, no log lines
void MrrwAudioThread();  // every 1000 ms until installed, logs each attempt
void K2AudioThread();    // every 1000 ms until installed, no log lines
void K1AudioThread();    // at most six tries; `audio_ready` 1 or 0 afterwards

// Teardown: DetachAudioHooks removes every audio hook; ReleaseAudioState
// frees the cached formats once no game thread is inside a hook.
void DetachAudioHooks();
void ReleaseAudioState();

// For tests: the hooks' picked render client and whether the hooks are on.
void* PickedRenderClientForTest();
bool AudioHooksInstalledForTest();

}  // namespace vesk::capture::audio

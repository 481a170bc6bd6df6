// audio_game: a test game that only plays sound. It registers in the shared
// game registry, loads the capture module given, plays a 440 Hz tone through
// the Core Audio stand-in (its own audio client on the default render
// endpoint, shared mode, GetBuffer/ReleaseBuffer every period), unloads the
// module and keeps playing a little longer, then prints what it released.
//
// Flags (besides the common ones of testing/games/audio/game_support.h;
// --audio picks the sound, default float here; --linger counts periods):
//   --seconds=S      how long to play before the module is unloaded (default 2;
//                    --unload-after=N counts periods instead)
//   --period-ms=N    top-up period (default 10)
//   --record=PATH    write the bytes the endpoint received to PATH at the end
// Environment: VESK_COREAUDIO_MIX picks the mix format, VESK_COREAUDIO_FAIL
// switches failures on (platform/coreaudio/coreaudio_test_control.h).
// Exit code 0 when the tone played throughout, 1 on a failure, 2 on bad flags.
// Last line: "audio_game: done releases=<n> frames=<n> failures=<n>".

#include <cstdlib>
#include <string>

#include "platform/base/tick.h"
#include "testing/games/audio/audio_player.h"
#include "testing/games/audio/game_support.h"

using namespace vesk::games;

int main(int argc, char** argv) {
  CommonOptions common;
  common.audio = "float";
  double seconds = 2.0;
  int period_ms = 10;
  std::string record;
  auto own = [&](const std::string& arg) {
    std::string value;
    if (FlagValue(arg, "seconds", &value)) {
      seconds = std::atof(value.c_str());
    } else if (FlagValue(arg, "period-ms", &value)) {
      period_ms = std::atoi(value.c_str());
    } else if (FlagValue(arg, "record", &value)) {
      record = value;
    } else {
      return false;
    }
    return true;
  };
  if (!ParseGameFlags(argc, argv, &common, nullptr, own))
    return 2;
  if (common.audio == "none" || period_ms <= 0 || period_ms > 1000 || seconds < 0) {
    Say("bad --audio, --period-ms or --seconds");
    return 2;
  }
  auto session = GameSession::Start(common, "TS_HVS_LIVE");
  if (!session)
    return 1;
  AudioPlayer player;
  if (!player.Start(common.audio, static_cast<uint32_t>(period_ms), record))
    return 1;
  const uint64_t unload_at = common.unload_after >= 0
                                 ? static_cast<uint64_t>(common.unload_after)
                                 : static_cast<uint64_t>(seconds * 1000.0 / period_ms);
  while (player.periods() < unload_at)
    vesk::platform::SleepMs(static_cast<uint32_t>(period_ms));
  session->MaybeUnload(0, true);
  const uint64_t end = player.periods() + static_cast<uint64_t>(common.linger);
  while (player.periods() < end)
    vesk::platform::SleepMs(static_cast<uint32_t>(period_ms));
  AudioPlayer::Stats stats = player.Stop();
  Say("done releases=%llu frames=%llu failures=%llu",
      static_cast<unsigned long long>(stats.releases),
      static_cast<unsigned long long>(stats.frames),
      static_cast<unsigned long long>(stats.failures));
  return stats.releases > 0 ? 0 : 1;
}

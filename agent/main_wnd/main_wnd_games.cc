// The controller's game link: the Conductor list, the game scan, the further
// rooms of a room group, the streaming callbacks, the notice list and the
// saved error code.

#include <chrono>
#include <string>
#include <utility>

#include "agent/conductor/conductor.h"
#include "agent/gamelink/game_input.h"
#include "agent/gamelink/game_link_client.h"
#include "agent/gamelink/game_messages.h"
#include "agent/gamelink/game_scan.h"
#include "agent/gamelink/message_map.h"
#include "agent/main_wnd/main_wnd.h"

#include "agent/window/account_store.h"
#include "capture/common/capture_layout.h"
#include "common/src/localized_text.h"
#include "common/src/logger.h"
#include "common/src/registry_key.h"
#include "common/src/utilities.h"
#include "platform/base/tick.h"
#include "platform/desktop/window_system.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/shared_memory.h"

namespace vesk {

namespace {

constexpr int kMaxNotices = 100;
constexpr int kFirstNoticeY = 104;
constexpr int kErrorTitleTextId = 45;
constexpr int kStreamingStartedTextId = 43;
constexpr int kStreamingEndedTextId = 44;
constexpr char16_t kErrorCodeValue[] = u"veskSystemValErrorCode";

// Now as a FILETIME (100 ns units since 1601-01-01).
int64_t FileTimeNow() {
  using namespace std::chrono;
  const int64_t unix_100ns =
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return unix_100ns + 116444736000000000LL;
}

std::u16string TrimLeading(std::u16string_view text) {
  size_t at = 0;
  while (at < text.size() &&
         (text[at] == u' ' || text[at] == u'\t' || text[at] == u'\r' || text[at] == u'\n'))
    ++at;
  return std::u16string(text.substr(at));
}

int CountLineBreaks(const std::u16string& text) {
  int n = 0;
  for (size_t at = text.find(u"\r\n"); at != std::u16string::npos; at = text.find(u"\r\n", at + 2))
    ++n;
  return n;
}

// The text between the first `open` and the first `close` after it (to the
// end without `close`); empty without `open`.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t start = text.find(open);
  if (start == std::string::npos)
    return {};
  const size_t from = start + open.size();
  const size_t end = text.find(close, from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

bool IsActive(const Conductor& c) {
  return c.room().room_state_ == GRS_PEER_CONNECTING || c.room().room_state_ == GRS_PEER_CONNECTED;
}

}  // namespace

bool MainWnd::StartGameLink() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (!CreateGameRegistry())
    return false;
  CreateGameLink();
  return true;
}

void MainWnd::CreateGameLink() {
  if (!windows_) {
    windows_ = platform::desktop::CreateX11WindowSystem();
    if (!windows_) {
      LOG_MAIN << "Warning: no X display: game windows cannot be checked or typed into";
      windows_ = platform::desktop::CreateHeadlessWindowSystem();
    }
  }
  game_input_ = std::make_unique<gamelink::GameInput>(windows_.get());
  game_input_->set_client(game_link_client_);
}

void MainWnd::set_window_system(std::unique_ptr<platform::desktop::WindowSystem> windows) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  windows_ = std::move(windows);
}

void MainWnd::set_game_link_client(GameLinkClient* client) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  game_link_client_ = client;
  if (game_input_)
    game_input_->set_client(client);
}

void MainWnd::RegisterClient(PeerConnectionClient* client) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  peer_client_ = client;
}

void MainWnd::RegisterClient(ProxyConnectionClient* client) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  proxy_client_ = client;
}

// ---- Conductors -------------------------------------------------------------------

void MainWnd::ClearConductors() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  // A Conductor's close calls back into code that walks the list: the list
  // is empty before the first one goes.
  ConductorList released;
  released.swap(conductors_);
  released.clear();
}

int MainWnd::CountActiveConductors(const Conductor* except) const {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  int n = 0;
  for (const auto& c : conductors_)
    n += c.get() != except && IsActive(*c);
  return n;
}

bool MainWnd::UpdateGames() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (!game_registry_ || !game_registry_mutex_ || !game_input_)
    return false;
  gamelink::GameScan scan;
  scan.registry = game_registry_->data();
  scan.mutex = game_registry_mutex_.get();
  scan.conductors = &conductors_;
  scan.accounts = &accounts_;
  scan.display_list = &account_display_list_;
  scan.next_conductor_id = &next_conductor_id_;
  scan.new_account_count = &new_account_count_;
  scan.retry_counts = slot_retry_counts_;
  scan.client = game_link_client_;
  scan.main_window = this;
  scan.game_link = game_input_.get();
  scan.windows = windows_.get();
  scan.launcher_key = launcher_key_source_ ? launcher_key_source_() : std::string();
  scan.launcher_once = &launcher_once_;
  scan.show_notice = [this](const std::u16string& text, bool with_time) {
    ShowNotice(text, with_time, NoticeArgs());
  };
  scan.clock = [] { return platform::GetTickCount(); };
  return scan.Run();
}

int MainWnd::ReadGameMessages(Conductor* conductor) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  return gamelink::ReadGameRecords(gamelink::MapViewOf(*conductor), &conductor->game_half_reader_,
                                   [&](const uint8_t* bytes, uint32_t size, uint32_t* cursor) {
                                     gamelink::HandleGameMessage(game_link_client_, conductor,
                                                                 conductors_, bytes, size, cursor);
                                   });
}

bool MainWnd::MakeConductor(Conductor* first, std::string room_id, int room_type) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  LOG_MAIN << "MakeConductor roomid:" << room_id << "type:" << RoomTypeToString(room_type);
  if (!first)
    return false;
  auto c = Conductor::Create(game_link_client_, this, game_input_.get());
  c->room().room_type_ = static_cast<VESK_ROOM_TYPE>(room_type);
  c->room().room_id_ = std::move(room_id);
  c->room().seen_in_scan_ = true;
  c->room().room_group_id_ = first->room().room_group_id_;
  c->room().game_pid_ = first->room().game_pid_;
  c->registry_stamp_ = first->registry_stamp_;
  c->room().viewport_width_ = first->room().viewport_width_;
  c->room().viewport_height_ = first->room().viewport_height_;
  for (int i = 0; i < Conductor::kCharacterTextCount; ++i)
    c->character_texts_[i] = first->character_texts_[i];
  c->set_entry_text(first->entry_text());
  c->room().game_key_ = first->room().game_key_;
  c->room().game_client_id_ = first->room().game_client_id_;
  c->room().play_app_id_ = first->room().play_app_id_;
  c->room().loader_version_ = first->room().loader_version_;
  c->room().game_start_time_ = first->room().game_start_time_;
  if (c->room().loader_version_ == 1 || c->room().loader_version_ == 2) {
    c->room().creation_time_[0] = first->room().creation_time_[0];
    c->room().creation_time_[1] = first->room().creation_time_[1];
  }
  c->room().room_state_ = GRS_IN_ROOM;

  const std::string name = first->entry_text();
  bool existed = false;
  auto block = platform::SharedMemory::Create(capture::CaptureInfoName(name),
                                              capture::kCaptureInfoSize, &existed);
  if (!block) {
    LOG_MAIN << "ERRORCODE_CREATEFILEMAPPING_ERROR_4";
    return false;
  }
  if (block->size() < capture::kCaptureInfoSize) {
    LOG_MAIN << "ERRORCODE_MAPVIEWOFFILE_ERROR_4";
    return false;
  }
  c->AdoptCaptureInfo(std::move(block));

  // The game's map must be there already; this room shares it with the
  // group's first room, whose pending records are left alone.
  auto map = platform::SharedMemory::Open(name + "_MSG");
  if (!map)
    return false;
  if (map->size() < gamelink::MessageMapSize(c->room().loader_version_)) {
    LOG_MAIN << "ERRORCODE_MAPVIEWOFFILE_ERROR_3";
    return false;
  }
  c->message_map_ = std::move(map);
  if (c->room().loader_version_ == 1) {
    c->msg_mutex_vg_ = platform::NamedMutex::Create(name + "_MUTEX_VG", &existed);
    if (!c->msg_mutex_vg_)
      LOG_MAIN << "ERRORCODE_CREATEMUTEX_ERROR_2";
    c->msg_mutex_gv_ = platform::NamedMutex::Create(name + "_MUTEX_GV", &existed);
    if (!c->msg_mutex_gv_)
      LOG_MAIN << "ERRORCODE_CREATEMUTEX_ERROR_3";
  }
  c->room().conductor_id_ = ++next_conductor_id_;
  conductors_.push_back(std::move(c));
  return true;
}

// ---- streaming callbacks ---------------------------------------------------------

void MainWnd::OnStreamingStarted(Conductor* c) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (c->room().room_type_ != VESK_ROOM_TYPE_APP && c->room().room_type_ != VESK_ROOM_TYPE_WEB)
    return;
  const std::string alias = game_link_client_ ? game_link_client_->device_alias() : std::string();
  const int n = CountActiveConductors();
  status_image_ = 1;
  viewer_kind_ = n == 1 ? (c->room().room_type_ != VESK_ROOM_TYPE_APP ? 1 : 0) : 2;
  LOG_MAIN << platform::Utf16ToUtf8(GetLocalizedText(kStreamingStartedTextId)) << " \n- " << alias;
  status_time_ = FileTimeNow();
  ShowStreamingChange(156, kStreamingStartedTextId, alias);
}

void MainWnd::OnStreamingEnded(Conductor* c) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (c->room().room_type_ != VESK_ROOM_TYPE_APP && c->room().room_type_ != VESK_ROOM_TYPE_WEB)
    return;
  // The closing room may still be in its connected state: it does not count.
  const int n = CountActiveConductors(c);
  if (n == 0) {
    viewer_kind_ = -1;
    status_image_ = 3;
    const std::string alias = game_link_client_ ? game_link_client_->device_alias() : std::string();
    LOG_MAIN << platform::Utf16ToUtf8(GetLocalizedText(kStreamingEndedTextId)) << " \n- " << alias;
    status_time_ = FileTimeNow();
    ShowStreamingChange(154, kStreamingEndedTextId, alias);
    return;
  }
  status_image_ = 8;
  for (const auto& other : conductors_)
    if (other.get() != c && IsActive(*other))
      viewer_kind_ = n > 1 ? 2 : (other->room().room_type_ != VESK_ROOM_TYPE_APP ? 1 : 0);
  ShowStreamingChange(0, 0, std::string());
}

void MainWnd::OnGameStartResult(const std::string& command, std::string text) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (!game_link_client_)
    return;
  game_link_client_->SendToPeer(command, text, "");
  if (text.find("<Code>") == std::string::npos)
    return;
  const std::string play_app_id = Between(text, "<PlayAppId>", "</PlayAppId>");
  const std::string code = Between(text, "<Code>", "</Code>");
  game_link_client_->SendSetLogData(code == "0" ? 5 : 6, "", play_app_id, "", code);
}

// ---- pages, notices and accounts ----------------------------------------------------

void MainWnd::RefreshPage() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  page_ = SignalingState() <= 2 ? 1 : 2;
  ShowWindowPage(page_, true);
}

void MainWnd::ShowLoginPage() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  // A visible window stays on its page (an open dialog 101 included); a
  // hidden one is opened first.
  if (!platform::IsWindowVisible(hwnd_))
    OpenLoginWindow();
  BringToFront();
  previous_page_ = page_;
  if (window_)
    window_->ShowNewAccountDialog();
}

void MainWnd::ShowNotice(const std::u16string& text, bool with_time, NoticeArgs args) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  NoticeRecord record;
  const size_t split = text.find(u"\r\n");
  if (split == std::u16string::npos) {
    record.title = GetLocalizedText(kErrorTitleTextId);
  } else {
    record.title = TrimLeading(std::u16string_view(text).substr(0, split));
    record.body = TrimLeading(std::u16string_view(text).substr(split + 2));
  }
  ShowTrayNotification(record.title, record.body);
  if (with_time)
    record.time = FormatLocalTimeW();
  if (args.has_extra) {
    record.extra = args.extra_text;
    record.value = args.value;
  }
  int height = (record.title.empty() ? 0 : 19) + (record.time.empty() ? 12 : 29);
  if (!record.body.empty())
    height += 19 * NoticeBodyLines(record.body);
  if (args.has_extra)
    height += 19 + 19 * CountLineBreaks(record.extra);
  if (!record.time.empty())
    height += 17;
  record.height = height;
  if (notices_.size() >= kMaxNotices)
    notices_.pop_back();
  notices_.insert(notices_.begin(), std::move(record));
  int y = kFirstNoticeY;
  for (NoticeRecord& r : notices_) {
    r.y = y;
    y += r.height + 1;
    r.is_last = false;
  }
  notices_.back().is_last = true;
  notice_badge_ = true;
  if (window_) {
    window_->state().notice_list.Scroll(window::kTop);
    window_->Repaint();
  }
}

void MainWnd::ShowNoticeUtf8(const std::string& text, bool with_time) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  LOG_MAIN << text;
  std::u16string wide = platform::Utf8ToUtf16(platform::ToValidUtf8(text));
  if (wide.size() > 511) {
    size_t keep = 511;
    if (wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF)
      --keep;  // never half a character
    wide.resize(keep);
  }
  ShowNotice(wide, with_time, NoticeArgs());
}

void MainWnd::SaveErrorCode(int code) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  WriteRegistryString(kAgentRegistryKey, kErrorCodeValue,
                      platform::Utf8ToUtf16(std::to_string(code)));
}

int MainWnd::TakeErrorCode() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  std::u16string value;
  if (!ReadRegistryString(kAgentRegistryKey, kErrorCodeValue, &value) || value.empty())
    return -1;
  const std::string text = platform::Utf16ToUtf8(value);
  int code = 0;
  size_t used = 0;
  try {
    code = std::stoi(text, &used);
  } catch (const std::exception&) {
    return -1;
  }
  if (used != text.size())
    return -1;
  WriteRegistryString(kAgentRegistryKey, kErrorCodeValue, u"0");
  return code;
}

void MainWnd::NotifyEvent(EventMessageType type, const std::string& key, const std::string& value) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (proxy_event_sink_)
    proxy_event_sink_(type, key, value);
}

// The saved account list and the account pages are the window's; these
// keep their shape for the signaling client.
std::string MainWnd::MakeAccountDisplayName(int type,
                                            const std::string& masked_login,
                                            const std::u16string& name,
                                            bool with_tag) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  return platform::Utf16ToUtf8(window::AccountDisplayName(
      type, masked_login, name, with_tag, LanguageIndex(), window::DefaultAccountDomains()));
}

}  // namespace vesk

#include "crash_reporter/hvcr_plugin.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "crash_reporter/crash_handler.h"
#include "crash_reporter/data_dir.h"
#include "crash_reporter/debug_log.h"
#include "crash_reporter/files.h"
#include "crash_reporter/https.h"
#include "crash_reporter/json_text.h"
#include "crash_reporter/settings.h"
#include "crash_reporter/text_utils.h"
#include "platform/base/tick.h"
#include "platform/registry/registry_store.h"

namespace hvcr {
namespace {

using vesk::platform::MutexLock;
using vesk::platform::RegistryRoot;

constexpr char kRunInfoPath[] = "/cr/v1.0/run-info";
constexpr char kCrashPath[] = "/cr/v1.0/crash";
constexpr char kNoDumpText[] = "Crash occurred, but failed to generate crash dump.";
constexpr double kMinimumReportGap = 30.0;
// A dump larger than this is not read into a report (the no-dump report
// stands for it); our own dumps stay far below.
constexpr size_t kMaxDumpBytes = 64u << 20;
constexpr size_t kMaxRecordBytes = 1u << 20;
constexpr size_t kMaxUe4LogBytes = 800000;
constexpr size_t kMaxPropertiesBytes = 1u << 20;
constexpr size_t kMaxRegistryTextBytes = 1024;
constexpr int kMaxUe4Depth = 8;
// Reports that wait for the server: at most this many are sent again per
// start, and none older than 30 days.
constexpr int kMaxResentReports = 20;
constexpr uint64_t kKeepReportsFileTime = 30ULL * 24 * 3600 * 10000000;

std::u16string HvcrKey(const std::string& subkey) {
  return u"Software\\HVCR\\" + Utf8ToWide(subkey);
}

// The HVCR key of `subkey`, created when missing.
bool OpenHvcrRegKey(const std::string& subkey) {
  if (vesk::platform::RegistryCreateKey(RegistryRoot::kCurrentUser, HvcrKey(subkey)))
    return true;
  DebugLog("Failed to RegCreateKeyEx - %s", subkey.c_str());
  DebugLog("Failed to open registry key - HVCR");
  return false;
}

bool GetStringRegKey(const std::string& subkey, const char16_t* name, std::string* out) {
  std::u16string value;
  if (!vesk::platform::RegistryReadString(RegistryRoot::kCurrentUser, HvcrKey(subkey), name,
                                          &value) ||
      value.size() * 2 + 2 > kMaxRegistryTextBytes)
    return false;
  *out = WideToUtf8(value);
  return true;
}

// The last `max` bytes of a text, starting at a character boundary.
std::string TailOf(std::string text, size_t max) {
  if (text.size() <= max)
    return text;
  size_t start = text.size() - max;
  while (start < text.size() && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80)
    ++start;
  return text.substr(start);
}

}  // namespace

HvcrPlugin& HvcrPlugin::Get() {
  static HvcrPlugin* const plugin = new HvcrPlugin();
  return *plugin;
}

HvcrPlugin::HvcrPlugin() : execution_id_(NewExecutionId()) {
  const Settings& settings = GetSettings();
  if (settings.has_seed) {
    random_.seed(settings.seed);
  } else {
    std::random_device device;
    random_.seed((static_cast<uint64_t>(device()) << 32) ^ device());
  }
}

std::string HvcrPlugin::execution_id() const {
  MutexLock lock(&mutex_);
  return execution_id_;
}

std::string HvcrPlugin::data_directory() const {
  MutexLock lock(&mutex_);
  return data_directory_;
}

std::shared_ptr<BreadcrumbStore> HvcrPlugin::store() const {
  MutexLock lock(&mutex_);
  return store_;
}

ReportSource HvcrPlugin::source() const {
  MutexLock lock(&mutex_);
  return ReportSource{app_id_, device_id_};
}

// --- initialisation ---------------------------------------------------------

bool HvcrPlugin::Initialize(const std::string& app_id,
                            const std::string& project_name,
                            const std::string& ue4_dump_path) {
  MutexLock init(&init_mutex_);
  return InitializeLocked(app_id, project_name, ue4_dump_path);
}

bool HvcrPlugin::InitializeLocked(const std::string& app_id,
                                  const std::string& project_name,
                                  const std::string& ue4_dump_path) {
  if (is_started_) {
    DebugOutput("[HVCR] Initialize failed. - aleady initialized\n");
    return false;
  }
  if (CrashHandlerInstalled()) {
    DebugOutput("[HVCR] initialize failed !!! Because aleady initialied \n");
    return false;
  }
  if (app_id.empty()) {
    DebugOutput("[HVCR] Initialize failed. - App ID is empty\n");
    return false;
  }
  {
    MutexLock lock(&mutex_);
    app_id_ = app_id;
    app_start_time_ = LocalTimeStamp();
  }
  if (!RegistryWork())
    return false;
  if (!LoadServerProperties()) {
    DebugOutput("[HVCR] Disabled on server settings.\n");
    return false;
  }
  std::string dir;
  if (!MakeDataDirectory(app_id, &dir))
    return false;
  {
    MutexLock lock(&mutex_);
    data_directory_ = dir;
  }
  // UE4 mode: the game engine writes crash folders below an existing dump path.
  is_ue4_mode_ = false;
  if (!project_name.empty() && !ue4_dump_path.empty() && mkdir(ue4_dump_path.c_str(), 0700) != 0 &&
      errno == EEXIST)
    is_ue4_mode_ = true;
  // The run's record is on disk before a crash can leave a dump that needs
  // it (the housekeeping below can take minutes); the scans use the record
  // in memory for the executions they report, and it is put back after them.
  const AppRecord run = DescribeRun();
  {
    MutexLock lock(&mutex_);
    app_record_ = run;
  }
  SaveExecutionFile();
  if (!is_ue4_mode_) {
    MutexLock lock(&mutex_);
    if (!InitExceptionHandlerLocked()) {
      DebugOutput("[HVCR] initialize failed. - Breakpad error !!!\n");
      return false;
    }
  } else if (!RegistryWorkUe4(project_name)) {
    return false;
  }
  std::string execution_id;
  {
    MutexLock lock(&mutex_);
    store_ = std::make_shared<BreadcrumbStore>();
    extra_data_path_ = data_directory_ + "/" + execution_id_ + ".extra.json";
    execution_id = execution_id_;
  }
  {
    DataDirectoryLock lock;
    if (lock.Acquire(dir + "/hvcr.lock")) {
      ResendStoredReports(dir);
      if (is_ue4_mode_) {
        bool stored = false;
        const uint64_t last = LoadRegDumpDate(&stored);
        const uint64_t now = CurrentFileTime();
        // Without a stored date nothing is old enough to report yet; the date
        // is stored all the same, so the crashes that follow are reported.
        if ((ProcessCrashPacketsUe4(ue4_dump_path, false, last, now, 0) && last < now) || !stored)
          SaveRegDumpDate(now);
      } else {
        ProcessCrashPackets();
      }
      {
        MutexLock state(&mutex_);
        extra_text_.clear();
      }
      CleanupExecutions(dir, execution_id);
      RemoveFilesByExtension(dir, "tmp", execution_id);
      lock.Release();
    }
  }
  {
    MutexLock lock(&mutex_);
    app_record_ = run;
  }
  SaveExecutionFile();
  std::shared_ptr<BreadcrumbStore> crumbs = store();
  crumbs->set_file_path(dir + "/" + execution_id + ".breadcrumb.json");
  crumbs->Clear();
  if (!SendRunInfoReport())
    return false;
  StartRefreshThread();
  DebugOutput("[HVCR] HV Crash Reporter is initialized. \n");
  crumbs->Add(std::string_view("HV Crash Reporter is initialized."), kReporterEvent,
              LocalTimeStamp());
  is_started_ = true;
  return true;
}

AppRecord HvcrPlugin::DescribeRun() {
  AppRecord record;
  record.os_version = sys_info_.OsVersion();
  record.os_locale = SysInfo::LocaleName();
  record.rdp = SysInfo::IsRemoteSession();
  SysInfo::ScreenSize(&record.screen_x, &record.screen_y);
  record.app_version = SysInfo::HostProductVersion();
  record.app_build_number = SysInfo::HostBuildNumber();
  if (!record.app_version.empty())
    DebugLog("pvProductVersion: %s", record.app_version.c_str());
  MutexLock lock(&mutex_);
  record.execution_id = execution_id_;
  record.app_start_time = app_start_time_;
  return record;
}

bool HvcrPlugin::InitCrashReporter(const std::string& app_id,
                                   const std::string& project_name,
                                   const std::string& ue4_dump_path,
                                   const std::string& app_version,
                                   const std::string& execution_guid) {
  MutexLock init(&init_mutex_);
  DebugLog("InitCrashReporter : hvcrAppId[%s] projectName[%s] ue4DumpPath[%s] ExecutionGuid[%s]",
           app_id.c_str(), project_name.c_str(), ue4_dump_path.c_str(), execution_guid.c_str());
  if (!execution_guid.empty()) {
    MutexLock lock(&mutex_);
    execution_id_ = execution_guid;
  }
  if (!InitializeLocked(app_id, project_name, ue4_dump_path))
    return false;
  return UpdateAppVersion(app_version, "(undefined)");
}

bool HvcrPlugin::OnetimeSendCrashReport(const std::string& project_name,
                                        const std::string& ue4_dump_path,
                                        const std::string& user_note) {
  MutexLock init(&init_mutex_);
  DebugOutput("[HVCR] Start OnetimeSendCrashReport\n");
  if (project_name.empty()) {
    DebugOutput("[HVCR] OnetimeSendCrashReport failed. - projectName is empty\n");
    return false;
  }
  if (ue4_dump_path.empty()) {
    DebugOutput("[HVCR] OnetimeSendCrashReport failed. - ue4DumpPath is empty\n");
    return false;
  }
  // The one-time send replaces the run's records and trail with the crashed
  // execution's: a reporter that runs for this process keeps its own.
  if (is_started_) {
    DebugOutput("[HVCR] OnetimeSendCrashReport failed. - HVCR is running in this process\n");
    return false;
  }
  DebugLog("[HVCR] HvcrPlugin::OnetimeSendCrashReport - projectName(%s), ue4DumpPath(%s)",
           project_name.c_str(), ue4_dump_path.c_str());
  if (!RegistryWorkUe4(project_name) || !RegistryWork())
    return false;
  if (!LoadServerProperties()) {
    DebugOutput("[HVCR] Disabled on server settings.\n");
    return false;
  }
  std::string dir, execution_id;
  {
    MutexLock lock(&mutex_);
    dir = app_id_;
  }
  if (!MakeDataDirectory(dir, &dir))
    return false;
  {
    MutexLock lock(&mutex_);
    data_directory_ = dir;
    execution_id = execution_id_;
  }
  DataDirectoryLock lock;
  if (lock.Acquire(dir + "/hvcr.lock")) {
    {
      MutexLock state(&mutex_);
      app_record_ = AppRecord();
      store_ = std::make_shared<BreadcrumbStore>();
    }
    const uint64_t last = LoadRegDumpDate();
    const uint64_t now = CurrentFileTime();
    if (ProcessCrashPacketUe4(ue4_dump_path, user_note)) {
      if (last < now)
        SaveRegDumpDate(now);
      CleanupExecutions(dir, execution_id);
      RemoveFilesByExtension(dir, "tmp", execution_id);
    }
    {
      MutexLock state(&mutex_);
      extra_text_.clear();
    }
    lock.Release();
  }
  return true;
}

// --- registry ------------------------------------------------------------

bool HvcrPlugin::RegistryWork() {
  std::string app_id;
  {
    MutexLock lock(&mutex_);
    app_id = app_id_;
  }
  if (!OpenHvcrRegKey(app_id)) {
    DebugLog("HvcrPlugin::_registryWork() : OpenHvcrRegKey failed. hvcrAppID %s", app_id.c_str());
    return false;
  }
  std::string device_id;
  if (!GetStringRegKey(app_id, u"deviceId", &device_id)) {
    device_id = NewExecutionId();
    vesk::platform::RegistryWriteString(RegistryRoot::kCurrentUser, HvcrKey(app_id), u"deviceId",
                                        Utf8ToWide(device_id));
  }
  MutexLock lock(&mutex_);
  device_id_ = device_id;
  return true;
}

bool HvcrPlugin::RegistryWorkUe4(const std::string& project_name) {
  const std::string subkey = "Immediately\\" + project_name;
  if (!OpenHvcrRegKey(subkey)) {
    DebugLog("HvcrPlugin::_registryWorkUE4() : OpenHvcrRegKey failed. regKey %s", subkey.c_str());
    return false;
  }
  std::string app_id;
  {
    MutexLock lock(&mutex_);
    app_id = app_id_;
  }
  if (!app_id.empty()) {
    vesk::platform::RegistryWriteString(RegistryRoot::kCurrentUser, HvcrKey(subkey), u"hvcrAppId",
                                        Utf8ToWide(app_id));
    DebugLog("HvcrPlugin::_registryWorkUE4() : RegSetValueEx hvcrAppID(%s)", app_id.c_str());
  } else {
    // The id stored by the game's own start names a folder: it must be one.
    if (!GetStringRegKey(subkey, u"hvcrAppId", &app_id) || !IsSafeAppId(app_id)) {
      DebugLog("HvcrPlugin::_registryWorkUE4() : GetStringRegKey failed. hvcrAppID %s",
               app_id.c_str());
      return false;
    }
    MutexLock lock(&mutex_);
    app_id_ = app_id;
  }
  DebugLog("HvcrPlugin::_registryWorkUE4() : OpenHvcrRegKey regKey(%s), hvcrAppID(%s)",
           subkey.c_str(), app_id.c_str());
  return true;
}

bool HvcrPlugin::SaveRegDumpDate(uint64_t file_time) {
  std::string app_id, execution_id;
  {
    MutexLock lock(&mutex_);
    app_id = app_id_;
    execution_id = execution_id_;
  }
  if (!OpenHvcrRegKey(app_id))
    return false;
  const uint32_t high = static_cast<uint32_t>(file_time >> 32);
  const uint32_t low = static_cast<uint32_t>(file_time);
  DebugLog("[HVCR] saveRegDumpDate exID=%s/high=%lu/low=%lu", execution_id.c_str(),
           static_cast<unsigned long>(high), static_cast<unsigned long>(low));
  const std::u16string key = HvcrKey(app_id);
  vesk::platform::RegistryWriteDword(RegistryRoot::kCurrentUser, key, u"lastDumpDateHigh", high);
  vesk::platform::RegistryWriteDword(RegistryRoot::kCurrentUser, key, u"lastDumpDateLow", low);
  return true;
}

uint64_t HvcrPlugin::LoadRegDumpDate(bool* stored) {
  if (stored)
    *stored = true;
  std::string app_id;
  {
    MutexLock lock(&mutex_);
    app_id = app_id_;
  }
  uint32_t high = 0, low = 0;
  if (OpenHvcrRegKey(app_id) &&
      vesk::platform::RegistryReadDword(RegistryRoot::kCurrentUser, HvcrKey(app_id),
                                        u"lastDumpDateHigh", &high) &&
      vesk::platform::RegistryReadDword(RegistryRoot::kCurrentUser, HvcrKey(app_id),
                                        u"lastDumpDateLow", &low) &&
      high != 0 && low != 0)
    return (static_cast<uint64_t>(high) << 32) | low;
  if (stored)
    *stored = false;
  return CurrentFileTime();
}

// --- execution record ------------------------------------------------------

bool HvcrPlugin::SaveExecutionFile() {
  std::string path, text, execution_id, start;
  {
    MutexLock lock(&mutex_);
    path = data_directory_ + "/" + app_record_.execution_id + ".execution.json";
    text = ExecutionRecordText(app_record_, app_start_time_);
    execution_id = execution_id_;
    start = app_start_time_;
  }
  DebugLog("[HVCR] saveExecutionFile exID=%s/appStartTime=%s", execution_id.c_str(), start.c_str());
  if (!WriteFileAtomic(path, text)) {
    DebugOutput("[HVCR] saveExecutionFile failed.\n");
    return false;
  }
  return true;
}

bool HvcrPlugin::LoadExecutionFile(const std::string& path) {
  std::string text;
  if (!ReadFileBytes(path, &text, kMaxRecordBytes))
    return false;
  MutexLock lock(&mutex_);
  if (!ParseExecutionRecord(text, &app_record_)) {
    DebugLog("Execution record is damaged : %s", path.c_str());
    return false;
  }
  return true;
}

// --- pause, resume, version -------------------------------------------------

bool HvcrPlugin::InitExceptionHandlerLocked() {
  if (CrashHandlerInstalled()) {
    DebugOutput("[HVCR] ExceptionHandler initialize failed!!! handler is not null \n");
    return false;
  }
  return InstallCrashHandler(data_directory_, execution_id_, NewExecutionId());
}

bool HvcrPlugin::Pause() {
  DebugOutput("[HVCR] Pause\n");
  MutexLock lock(&mutex_);
  if (is_paused_)
    return false;
  is_paused_ = true;
  UninstallCrashHandler();
  return true;
}

bool HvcrPlugin::Resume() {
  DebugOutput("[HVCR] Resume \n");
  MutexLock lock(&mutex_);
  if (!is_paused_)
    return false;
  is_paused_ = false;
  if (!is_ue4_mode_ && !stopped_ && !InitExceptionHandlerLocked())
    DebugOutput("[HVCR] initialize failed. - Breakpad error !!!\n");
  return true;
}

void HvcrPlugin::Stop() {
  MutexLock lock(&mutex_);
  stopped_ = true;
  UninstallCrashHandler();
}

bool HvcrPlugin::UpdateAppVersion(const std::string& app_version,
                                  const std::string& app_build_number) {
  if (!is_started_) {
    DebugOutput("[HVCR] UpdateAppVersion failed : HVCR is not initialized\n");
    return false;
  }
  if (is_paused_) {
    DebugOutput("[HVCR] UpdateAppVersion failed : HVCR is Paused\n");
    return false;
  }
  if (app_version.empty()) {
    DebugOutput("[HVCR] UpdateAppVersion failed - appVersion is not settings\n");
    return false;
  }
  {
    MutexLock lock(&mutex_);
    app_record_.app_version = app_version;
    app_record_.app_build_number = app_build_number;
  }
  return SaveExecutionFile();
}

// --- extra data ------------------------------------------------------------

bool HvcrPlugin::SetExtraData(const char* text) {
  if (!is_started_) {
    DebugOutput("[HVCR] SetExtraData failed : HVCR is not initialized\n");
    return false;
  }
  if (is_paused_) {
    DebugOutput("[HVCR] SetExtraData failed : HVCR is Paused\n");
    return false;
  }
  const std::string_view view(text ? text : "");
  Json::Value parsed;
  MutexLock lock(&mutex_);
  if (!ParseJson(view, &parsed)) {
    extra_text_.clear();
    DebugOutput("HVCrashReporter SetExtraData function parameter is not in JSON format\n");
    return false;
  }
  extra_text_ = ToUtf8(view);
  if (!WriteFileAtomic(extra_data_path_, extra_text_)) {
    DebugLog("SaveFileUtf8 failed. - %s\n", extra_data_path_.c_str());
    return false;
  }
  return true;
}

bool HvcrPlugin::LoadExtraDataFile(const std::string& path) {
  std::string bytes;
  const bool read = ReadFileBytes(path, &bytes, kMaxRecordBytes);
  std::string text;
  for (char c : bytes) {
    if (c != '\n' && c != '\r')
      text.push_back(c);
  }
  MutexLock lock(&mutex_);
  extra_text_ = read ? text : std::string();
  return read;
}

// --- breadcrumbs -------------------------------------------------------------

void HvcrPlugin::AddBreadcrumb(std::string_view text, BreadcrumbType type) {
  if (std::shared_ptr<BreadcrumbStore> crumbs = store())
    crumbs->Add(text, type, LocalTimeStamp());
}

void HvcrPlugin::AddUploadFailureBreadcrumb(const std::string& text) {
  if (!is_started_) {
    DebugOutput("[HVCR] LeaveBreadCrumb failed : HVCR is not initialized\n");
    return;
  }
  if (is_paused_) {
    DebugOutput("[HVCR] LeaveBreadCrumb failed : HVCR is Paused\n");
    return;
  }
  AddBreadcrumb(text, kReporterEvent);
}

// --- server properties ---------------------------------------------------------

bool HvcrPlugin::ApplyServerProperties(const Json::Value& document) {
  DebugLog("UpdateServerProperties");
  bool disabled = false;
  if (!document.isObject()) {
    // No answer, or one that is no properties object.
    sampling_rate_ = 100;
    handled_exception_sampling_rate_ = 0;
    is_live_ = false;
  } else {
    // A member of another type than the one expected counts as absent.
    auto is_flag = [](const Json::Value& v) { return v.isBool() || v.isNull(); };
    auto is_number = [](const Json::Value& v) { return v.isInt() || v.isNull(); };
    if (document.isMember("disableHvcr") && is_flag(document["disableHvcr"])) {
      disabled = document["disableHvcr"].isBool() && document["disableHvcr"].asBool();
      DebugLog("HVCR is %s", disabled ? "disabled" : "enabled");
    }
    if (document.isMember("isLive") && is_flag(document["isLive"])) {
      is_live_ = document["isLive"].isBool() && document["isLive"].asBool();
      DebugLog("App service mode is %s", is_live_ ? "Live" : "Dev");
    }
    if (document.isMember("samplingRate") && is_number(document["samplingRate"])) {
      sampling_rate_ = document["samplingRate"].isInt() ? document["samplingRate"].asInt() : 0;
      DebugLog("Crash sampling rate is %d%%", sampling_rate_.load());
    }
    if (document.isMember("handledExceptionSamplingRate") &&
        is_number(document["handledExceptionSamplingRate"])) {
      const Json::Value& rate = document["handledExceptionSamplingRate"];
      handled_exception_sampling_rate_ = rate.isInt() ? rate.asInt() : 0;
      DebugLog("Handled exception sampling rate is %d%%", handled_exception_sampling_rate_.load());
    }
  }
  if (is_started_) {
    if (disabled)
      Pause();
    else
      Resume();
  }
  return disabled;
}

bool HvcrPlugin::LoadServerProperties() {
  std::string app_id;
  {
    MutexLock lock(&mutex_);
    app_id = app_id_;
  }
  HttpsRequest request;
  request.method = "GET";
  request.path = "/cr/v1.0/" + UrlPathPart(app_id) + ":3/properties";
  request.user_agent = "Winhttp HVCR API";
  request.headers = {"Accept:"};
  request.max_answer = kMaxPropertiesBytes;
  const HttpsAnswer answer = SendHttps(request);
  const std::string url = ServerUrlText();
  Json::Value document;
  if (answer.failure != HttpsAnswer::kNone) {
    if (answer.failure == HttpsAnswer::kReceive)
      DebugLog(
          "HvcrPropertiesReader::GetServerProperties() WinHttpReceiveResponse failed. url : %s%s",
          url.c_str(), request.path.c_str());
    else
      DebugLog(
          "HvcrPropertiesReader::GetServerProperties() WinHttpSendRequest failed. "
          "errCode[%d] url : %s%s",
          answer.code, url.c_str(), request.path.c_str());
    DebugLog("HvcrPropertiesReader::GetServerProperties() reason : %s", answer.reason.c_str());
  } else if (answer.truncated) {
    DebugLog("HvcrPropertiesReader::GetServerProperties() answer too long. url : %s%s", url.c_str(),
             request.path.c_str());
  } else if (!answer.body.empty() && !ParseJson(answer.body, &document)) {
    DebugLog("HvcrPropertiesReader::GetServerProperties() Failed to parse the JSON. : %s",
             request.path.c_str());
  }
  return !ApplyServerProperties(document);
}

void HvcrPlugin::StartRefreshThread() {
  {
    MutexLock lock(&mutex_);
    if (refresh_started_)
      return;
    refresh_started_ = true;
  }
  // Runs until the process ends (the library is never unloaded).
  std::thread([this] {
    const auto interval = std::chrono::milliseconds(GetSettings().refresh_ms);
    for (;;) {
      std::this_thread::sleep_for(interval);
      try {
        LoadServerProperties();
      } catch (...) {
        // Nothing of ours may end the host.
      }
    }
  }).detach();
}

// --- upload ------------------------------------------------------------

HvcrPlugin::SendResult HvcrPlugin::SendReport(const char* server_path,
                                              const std::string& file_path) {
  // The report stays on disk until the server has taken it (a 2xx answer),
  // so a crash report survives a server that is away, slow or broken; the
  // lock keeps two processes from sending the same file at once.
  std::string body;
  vesk::platform::ScopedFd locked;
  const LockedRead read = OpenLockedFile(file_path, &body, kMaxDumpBytes * 2, &locked);
  const std::string execution_id = this->execution_id();
  if (read != LockedRead::kRead) {
    DebugLog("[HVCR] send skipped exID=%s/file=%s (%s)", execution_id.c_str(), file_path.c_str(),
             read == LockedRead::kBusy ? "sent by another process" : "cannot be read");
    return kNotSent;
  }
  const uint64_t start_ms = vesk::platform::GetTickCount64();
  DebugLog("[HVCR] send exID=%s/file=%s", execution_id.c_str(), file_path.c_str());
  HttpsRequest request;
  request.method = "POST";
  request.path = server_path;
  request.body = std::move(body);
  request.headers = {"Accept: text*/*",
                     "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0;* Windows NT)",
                     "Content-type: application/json",
                     "Pragma: no-cache",
                     "Cache-Control: no-cache",
                     "Expect:"};
  request.max_answer = 4096;
  const HttpsAnswer answer = SendHttps(request);
  const std::string url = ServerUrlText();
  SendResult result = kKept;
  if (answer.failure != HttpsAnswer::kNone) {
    const char* step = answer.failure == HttpsAnswer::kOpen      ? "WinHttpOpen"
                       : answer.failure == HttpsAnswer::kOptions ? "WinHttpOpenRequest"
                       : answer.failure == HttpsAnswer::kSend    ? "WinHttpSendRequest"
                                                                 : "WinHttpReceiveResponse";
    DebugLog("HvcrStoredReportSender::_SendReport. %s failed. errCode[%d] url : %s%s, file : %s",
             step, answer.code, url.c_str(), server_path, file_path.c_str());
    DebugLog("HvcrStoredReportSender::_SendReport. reason : %s", answer.reason.c_str());
    result = kNoAnswer;
  } else if (answer.status == 200) {
    DebugLog("HvcrStoredReportSender::_SendReport. answer : %.4096s", answer.body.c_str());
    DebugLog("[HVCR] sendOK exID=%s/file=%s", execution_id.c_str(), file_path.c_str());
    result = kConfirmed;
  } else {
    const std::string status = "Status Code " + std::to_string(answer.status);
    DebugLog("HvcrStoredReportSender::_SendReport. WinHttpQueryHeaders failed. status code : %s",
             status.c_str());
    DebugLog("[HVCR] sendFail exID=%s/status=%s/file=%s", execution_id.c_str(), status.c_str(),
             file_path.c_str());
    if (answer.status / 100 == 5) {
      const int64_t elapsed = static_cast<int64_t>(vesk::platform::GetTickCount64() - start_ms);
      AddUploadFailureBreadcrumb("HVCR Crash Report Failed: HTTP " +
                                 std::to_string(static_cast<unsigned long>(answer.status)) + " (" +
                                 std::to_string(elapsed) + " ms)");
    } else if (answer.status / 100 == 2) {
      result = kConfirmed;
    } else if (answer.status / 100 == 4) {
      // Refused for good: sending it again cannot help.
      result = kRefused;
    }
  }
  if (result == kConfirmed || result == kRefused)
    RemoveFile(file_path);
  else
    DebugLog("[HVCR] sendKept exID=%s/file=%s", execution_id.c_str(), file_path.c_str());
  return result;
}

void HvcrPlugin::ResendStoredReports(const std::string& dir) {
  std::vector<DirEntry> entries, reports;
  if (!ListDir(dir, &entries))
    return;
  for (DirEntry& e : entries) {
    const std::string extension = ExtensionOf(e.name);
    if (!e.is_dir && !e.is_link && e.name[0] != '.' &&
        (extension == "runrp" || extension == "dumprp" || extension == "tracerp"))
      reports.push_back(std::move(e));
  }
  std::sort(reports.begin(), reports.end(), [](const DirEntry& a, const DirEntry& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
  });
  const uint64_t oldest = CurrentFileTime() - kKeepReportsFileTime;
  int sent = 0;
  for (const DirEntry& report : reports) {
    const std::string file = dir + "/" + report.name;
    if (report.mtime < oldest) {
      DebugLog("[HVCR] removeFile exID=%s/file=%s (never delivered)", execution_id().c_str(),
               file.c_str());
      RemoveFile(file);
      continue;
    }
    if (sent++ == kMaxResentReports)
      break;
    const char* path = ExtensionOf(report.name) == "runrp" ? kRunInfoPath : kCrashPath;
    // A server that does not answer now will not for the next one either.
    if (SendReport(path, file) == kNoAnswer)
      break;
  }
}

void HvcrPlugin::SendCrashReport(const std::string& file_path) {
  SendReport(kCrashPath, file_path);
}

bool HvcrPlugin::SendRunInfoReport() {
  std::string text, dir, execution_id;
  {
    MutexLock lock(&mutex_);
    AppRecord record = app_record_;
    ReportBuilder builder(ReportSource{app_id_, device_id_}, &record, &sys_info_);
    text = builder.BuildRunInfoDocument();
    app_record_.app_start_time = record.app_start_time;
    dir = data_directory_;
    execution_id = execution_id_;
  }
  const std::string path = StoreReport(dir, execution_id, "runrp", text);
  if (path.empty())
    return false;
  SendReport(kRunInfoPath, path);
  return true;
}

// --- handled exceptions and no-dump reports ---------------------------------------

bool HvcrPlugin::DrawKeeps(int rate) {
  if (rate == 100)
    return true;
  std::uniform_int_distribution<int> draw(1, 100);
  int value;
  {
    MutexLock lock(&mutex_);
    value = draw(random_);
  }
  return value <= rate;
}

ReportKind HvcrPlugin::DrawCrashKind() {
  return DrawKeeps(sampling_rate_) ? kMinidump : kSampled;
}

std::string HvcrPlugin::BuildTraceDocument(ReportBuilder* builder,
                                           const std::string& crash_time,
                                           bool is_handled) {
  std::shared_ptr<BreadcrumbStore> crumbs = store();
  return builder->BuildCrashDocument(kStacktrace, crash_time, is_handled,
                                     crumbs ? crumbs->Copy() : Json::Value(), !is_live_);
}

HvcrPlugin::Snapshot HvcrPlugin::TakeSnapshot(bool clear_start_time) {
  MutexLock lock(&mutex_);
  // A stored execution is reported with the time its report is made.
  if (clear_start_time)
    app_record_.app_start_time.clear();
  return Snapshot{app_record_,     ReportSource{app_id_, device_id_},
                  data_directory_, execution_id_,
                  extra_text_,     app_start_time_};
}

void HvcrPlugin::KeepStartTime(const AppRecord& record) {
  MutexLock lock(&mutex_);
  app_record_.app_start_time = record.app_start_time;
}

bool HvcrPlugin::SaveExceptionInfo(std::string_view text) {
  return SaveTraceReport(text, true);
}

bool HvcrPlugin::SaveNoDumpReport(const std::string& text) {
  return SaveTraceReport(text, false);
}

bool HvcrPlugin::SaveTraceReport(std::string_view text, bool handled) {
  const int64_t now = time(nullptr);
  {
    // Each form has its own clock; at most one report of a form per 30 s.
    MutexLock lock(&mutex_);
    int64_t& last = handled ? last_handled_time_ : last_no_dump_time_;
    if (static_cast<double>(now - last) < kMinimumReportGap) {
      DebugOutput("Skip saveExceptionInfo file : too many exception occurred\n");
      return false;
    }
    last = now;
  }
  std::shared_ptr<BreadcrumbStore> crumbs = store();
  if (!crumbs)
    return false;
  if (handled)
    crumbs->Add(text, kHandledException, LocalTimeStamp());
  else
    crumbs->Add(Utf8ToWide(text), kHandledException, LocalTimeStamp());
  if (!DrawKeeps(handled_exception_sampling_rate_)) {
    DebugOutput("Skip saveExceptionInfo file : less sampling rate\n");
    return false;
  }
  Snapshot snapshot = TakeSnapshot(!handled);
  if (handled)
    snapshot.record.app_start_time = snapshot.app_start_time;
  ReportBuilder builder(snapshot.from, &snapshot.record, &sys_info_);
  builder.SetData(handled ? ToUtf8(text) : std::string(text));
  builder.extra_text = snapshot.extra;
  const std::string document = BuildTraceDocument(&builder, LocalTimeStamp(), handled);
  if (!handled)
    KeepStartTime(snapshot.record);
  const std::string path = StoreReport(snapshot.dir, snapshot.execution_id, "tracerp", document);
  if (path.empty())
    return false;
  SendCrashReport(path);
  return true;
}

void HvcrPlugin::AddUe4Inputs(const std::string& crash_folder, ReportBuilder* builder) {
  const std::string log = FindFileByExtension(crash_folder, "log", true);
  if (!log.empty())
    builder->log = TailOf(ReadUtf8TextFile(log), kMaxUe4LogBytes);
  const std::string context = FindFileByExtension(crash_folder, "runtime-xml", true);
  if (!context.empty()) {
    const std::string text = ReadUtf8TextFile(context);
    if (!text.empty())
      builder->SetUnrealContext(text);
  }
}

bool HvcrPlugin::SaveExceptionInfoUe4(const std::string& text,
                                      const std::string& crashed_id,
                                      const std::string& crash_folder,
                                      const std::string& dump_path,
                                      const std::string& user_note) {
  std::shared_ptr<BreadcrumbStore> crumbs = store();
  if (!crumbs)
    return false;
  const std::string crash_time = FileTimeStamp(dump_path);
  crumbs->Add(Utf8ToWide(text), kCrash, crash_time);
  if (!DrawKeeps(sampling_rate_))
    return false;
  Snapshot snapshot = TakeSnapshot(true);
  ReportBuilder builder(snapshot.from, &snapshot.record, &sys_info_);
  builder.SetData(text);
  builder.extra_text = snapshot.extra;
  builder.SetUserNote(user_note);
  AddUe4Inputs(crash_folder, &builder);
  const std::string document = BuildTraceDocument(&builder, crash_time, false);
  KeepStartTime(snapshot.record);
  const std::string path = StoreReport(snapshot.dir, crashed_id, "tracerp", document);
  if (path.empty())
    return false;
  SendCrashReport(path);
  return true;
}

// --- crash dumps ----------------------------------------------------------------

std::string HvcrPlugin::WriteCrashDumpReportFile(const std::string& directory,
                                                 const std::string& dump_name,
                                                 const std::string& crashed_id,
                                                 bool ue4,
                                                 const std::string& user_note,
                                                 ReportKind kind) {
  DebugLog("HvcrPlugin::_writeCrashDumpReportFile : %s", dump_name.c_str());
  const std::string dump_path = directory + "/" + dump_name;
  std::string bytes, data;
  if (ReadFileBytes(dump_path, &bytes, kMaxDumpBytes) && !bytes.empty())
    data = Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  bytes.clear();
  bytes.shrink_to_fit();
  const std::string execution_id = this->execution_id();
  if (data.empty()) {
    if (!ue4) {
      SaveNoDumpReport(kNoDumpText);
      RemoveFile(dump_path);
      DebugLog("[HVCR] removeFile exID=%s/file=%s", execution_id.c_str(), dump_path.c_str());
    } else {
      SaveExceptionInfoUe4(kNoDumpText, crashed_id, directory, dump_path, user_note);
    }
    return {};
  }
  const std::string crash_time = FileTimeStamp(dump_path);
  std::shared_ptr<BreadcrumbStore> crumbs = store();
  if (crumbs)
    crumbs->Add(std::string_view(), kCrash, crash_time);
  Snapshot snapshot = TakeSnapshot(true);
  std::string document;
  {
    ReportBuilder builder(snapshot.from, &snapshot.record, &sys_info_);
    builder.SetData(data);
    data.clear();
    data.shrink_to_fit();
    builder.extra_text = snapshot.extra;
    builder.SetUserNote(user_note);
    if (ue4)
      AddUe4Inputs(directory, &builder);
    document = builder.BuildCrashDocument(kind, crash_time, false,
                                          crumbs ? crumbs->Copy() : Json::Value(), !is_live_);
  }
  KeepStartTime(snapshot.record);
  // Own dumps: "<id>.tmp" beside the dump; UE4 dumps: named after the crashed id.
  const std::string id = ue4 ? crashed_id : dump_name.substr(0, dump_name.rfind('.'));
  std::string report = StoreReport(snapshot.dir, id, "dumprp", document);
  if (report.empty())
    return {};
  if (!ue4) {
    DebugLog("[HVCR] removeFile exID=%s/file=%s", execution_id.c_str(), dump_path.c_str());
    RemoveFile(dump_path);
  }
  return report;
}

bool HvcrPlugin::LoadCrashedExecution(const std::string& id, bool with_prefix) {
  const std::string dir = data_directory();
  const char* missing = with_prefix ? "[HVCR] File not found : %s" : "File not found : %s";
  const std::string record = dir + "/" + id + ".execution.json";
  if (!LoadExecutionFile(record)) {
    DebugLog(missing, record.c_str());
    return false;
  }
  // A run that crashed before its first breadcrumb was written is reported
  // with an empty trail.
  const std::string crumbs_path = dir + "/" + id + ".breadcrumb.json";
  std::shared_ptr<BreadcrumbStore> crumbs = store();
  if (!crumbs)
    return false;
  if (!crumbs->Load(crumbs_path))
    DebugLog(missing, crumbs_path.c_str());
  LoadExtraDataFile(dir + "/" + id + ".extra.json");
  MutexLock lock(&mutex_);
  app_record_.execution_id = id;
  return true;
}

void HvcrPlugin::RemoveExecutionFiles(const std::string& id, bool log) {
  const std::string dir = data_directory();
  const std::string execution_id = this->execution_id();
  std::vector<std::string> paths;
  for (const char* suffix : {".execution.json", ".breadcrumb.json", ".extra.json"})
    paths.push_back(dir + "/" + id + suffix);
  if (log) {
    for (const std::string& path : paths)
      DebugLog("[HVCR] removeFile exID=%s/file=%s", execution_id.c_str(), path.c_str());
  }
  for (const std::string& path : paths)
    RemoveFile(path);
}

void HvcrPlugin::ProcessCrashPackets() {
  const std::string dir = data_directory();
  std::vector<DirEntry> entries;
  if (!ListDir(dir, &entries))
    return;
  for (const DirEntry& entry : entries) {
    if (entry.name.empty() || entry.name[0] == '.') {
      DebugLog("[HVCR] _processCrashPackets. filename is '.' ");
      continue;
    }
    if (entry.is_dir) {
      DebugLog("[HVCR] _processCrashPackets. file attribute.");
      continue;
    }
    const ReportKind kind = DrawCrashKind();
    const std::string extension = ExtensionOf(entry.name);
    if (extension != "dmp") {
      DebugLog("[HVCR] _processCrashPackets. : file extension error %s", extension.c_str());
      continue;
    }
    DebugLog("[HVCR] _processCrashPackets. : %s", entry.name.c_str());
    const std::string id = entry.name.substr(0, entry.name.rfind('.'));
    if (!IsSafeId(id) || entry.is_link) {
      DebugLog("[HVCR] _processCrashPackets. : not a dump of ours %s", entry.name.c_str());
      continue;
    }
    if (!LoadCrashedExecution(id, true))
      continue;
    const std::string report = WriteCrashDumpReportFile(dir, entry.name, id, false, "", kind);
    if (!report.empty()) {
      SendCrashReport(report);
    } else if (access((dir + "/" + entry.name).c_str(), F_OK) == 0) {
      // The report could not be stored: the dump and its records stay for
      // the next start instead of being lost.
      DebugLog("[HVCR] _processCrashPackets. : report not stored, kept %s", entry.name.c_str());
      continue;
    }
    RemoveExecutionFiles(id, true);
  }
}

bool HvcrPlugin::ProcessCrashPacketsUe4(const std::string& folder,
                                        bool sent_before,
                                        uint64_t lower_bound,
                                        uint64_t now,
                                        int depth) {
  DebugLog("_processCrashPacketsUE4 : ");
  bool sent = sent_before;
  std::vector<DirEntry> entries;
  if (depth > kMaxUe4Depth || !ListDir(folder, &entries))
    return sent;
  for (const DirEntry& entry : entries) {
    if (entry.name.empty() || entry.name[0] == '.' || entry.is_link)
      continue;
    if (entry.mtime <= lower_bound || entry.mtime > now)
      continue;
    const std::string path = folder + "/" + entry.name;
    if (entry.is_dir) {
      sent = ProcessCrashPacketsUe4(path, sent, lower_bound, now, depth + 1);
      continue;
    }
    if (ExtensionOf(entry.name) != "dmp")
      continue;
    lower_bound = entry.mtime;
    const ReportKind kind = DrawCrashKind();
    if (kind == kSampled)
      DebugLog("HvcrPlugin::_processCrashPackets is SAMPLED !!! : %d %%", sampling_rate_.load());
    const std::string guid =
        ExtractExecutionGuid(ReadUtf8TextFile(folder + "/CrashContext.runtime-xml"));
    if (guid.empty())
      continue;
    if (!IsSafeId(guid)) {
      DebugLog("_processCrashPacketsUE4 : ExecutionGuid refused");
      continue;
    }
    if (!LoadCrashedExecution(guid, false))
      continue;
    const std::string report = WriteCrashDumpReportFile(folder, entry.name, guid, true, "", kind);
    if (!report.empty()) {
      SendCrashReport(report);
      DebugLog("[HVCR] isSent");
      sent = true;
    }
    RemoveExecutionFiles(guid, false);
  }
  return sent;
}

bool HvcrPlugin::ProcessCrashPacketUe4(const std::string& crash_folder,
                                       const std::string& user_note) {
  DebugLog("_processCrashPacketUE4 : ");
  const ReportKind kind = DrawCrashKind();
  if (kind == kSampled)
    DebugLog("HvcrPlugin::_processCrashPackets is SAMPLED !!! : %d %%", sampling_rate_.load());
  const std::string guid =
      ExtractExecutionGuid(ReadUtf8TextFile(crash_folder + "/CrashContext.runtime-xml"));
  if (guid.empty() || !IsSafeId(guid))
    return false;
  if (!LoadCrashedExecution(guid, false))
    return false;
  const std::string report =
      WriteCrashDumpReportFile(crash_folder, "UE4Minidump.dmp", guid, true, user_note, kind);
  if (!report.empty())
    SendCrashReport(report);
  RemoveExecutionFiles(guid, false);
  return true;
}

}  // namespace hvcr

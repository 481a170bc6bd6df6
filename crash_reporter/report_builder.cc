#include "crash_reporter/report_builder.h"

#include "crash_reporter/json_text.h"
#include "crash_reporter/text_utils.h"
#include "platform/base/paths.h"
#include "platform/base/tick.h"

namespace hvcr {
namespace {

constexpr char kHvcrVersion[] = "1.0.4";
constexpr uint64_t kSampleSpanMs = 500;

}  // namespace

const char* ArchitectureText(uint16_t code) {
  switch (code) {
    case 0:
      return "x86";
    case 5:
      return "ARM";
    case 6:
      return "Intel Itanium-based";
    case 9:
      return "x64 (AMD or Intel)";
    case 12:
      return "ARM64";
    case 0xFFFF:
      return "Unknown architecture.";
    default:
      return "";
  }
}

ReportBuilder::ReportBuilder(ReportSource source, AppRecord* record, const SysInfo* sys_info)
    : source_(std::move(source)), record_(record), sys_info_(sys_info) {
  have_previous_ = sys_info_->ReadCpuTimes(&previous_);
  last_sample_ms_ = vesk::platform::GetTickCount64();
}

void ReportBuilder::SetUserNote(std::string_view note) {
  user_note_ = ToUtf8(note);
}

void ReportBuilder::SetData(std::string_view text) {
  data_ = Json::Value(Json::arrayValue);
  data_.append(std::string(text.substr(0, text.find('\0'))));
}

void ReportBuilder::SetUnrealContext(std::string_view text) {
  game_engine_ = Json::Value(Json::objectValue);
  game_engine_["unreal"] = std::string(text);
}

float ReportBuilder::SampleCpuUsage() {
  struct Leave {
    std::atomic<int>* count;
    ~Leave() { count->fetch_sub(1); }
  };
  if (sampler_count_.fetch_add(1) != 0) {
    sampler_count_.fetch_sub(1);
    return usage_;
  }
  Leave leave{&sampler_count_};
  const uint64_t elapsed = vesk::platform::GetTickCount64() - last_sample_ms_;
  if (elapsed < kSampleSpanMs)
    vesk::platform::SleepMs(static_cast<uint32_t>(kSampleSpanMs - elapsed));
  CpuTimes now;
  if (!sys_info_->ReadCpuTimes(&now))
    return usage_;
  if (have_previous_ && now.total >= previous_.total && now.idle >= previous_.idle) {
    const uint64_t total = now.total - previous_.total;
    const uint64_t idle = now.idle - previous_.idle;
    usage_ = total == 0 ? 0.0f
                        : static_cast<float>(static_cast<double>(total - std::min(idle, total)) *
                                             100.0 / static_cast<double>(total));
  }
  previous_ = now;
  have_previous_ = true;
  last_sample_ms_ = vesk::platform::GetTickCount64();
  return usage_;
}

Json::Value ReportBuilder::BuildAppSection() const {
  Json::Value app(Json::objectValue);
  app["appId"] = source_.app_id;
  app["version"] = record_->app_version;
  app["build"] = record_->app_build_number;
  app["hvcrVersion"] = kHvcrVersion;
  Json::Value extra;
  if (!extra_text.empty() && ParseJson(extra_text, &extra))
    app["extra"] = extra;
  return app;
}

Json::Value ReportBuilder::BuildSessionSection() {
  Json::Value session(Json::objectValue);
  session["deviceId"] = source_.device_id;
  if (record_->app_start_time.empty())
    record_->app_start_time = LocalTimeStamp();
  session["appStartTime"] = record_->app_start_time;
  session["hvcrExecutionId"] = record_->execution_id;
  return session;
}

Json::Value ReportBuilder::BuildOsSection() const {
  Json::Value os(Json::objectValue);
  os["name"] = sys_info_->OsProductName();
  os["version"] = record_->os_version;
  os["locale"] = record_->os_locale;
  return os;
}

Json::Value ReportBuilder::BuildCpuSection() {
  Json::Value cpu(Json::objectValue);
  cpu["arch"] = ArchitectureText(SysInfo::Architecture());
  cpu["cores"] = SysInfo::LogicalProcessors();
  cpu["usage"] = static_cast<double>(SampleCpuUsage());
  cpu["desc"] = sys_info_->ProcessorNames();
  return cpu;
}

Json::Value ReportBuilder::BuildSystemSection(bool with_ip_list) {
  Json::Value system(Json::objectValue);
  system["isRdp"] = record_->rdp;
  system["cpu"] = BuildCpuSection();
  Json::Value net(Json::objectValue);
  if (with_ip_list)
    net["ipList"] = SysInfo::IpAddressList();
  Json::Value wifi(Json::objectValue);
  wifi["connected"] = false;
  net["wifi"] = wifi;
  Json::Value mobile(Json::objectValue);
  mobile["carriers"] = Json::Value(Json::arrayValue);
  mobile["carriers"].append("");
  net["mobileNetwork"] = mobile;
  system["net"] = net;
  system["uiOrientation"] = "";
  uint64_t total = 0, available = 0;
  if (!sys_info_->ReadMemory(&total, &available))
    total = available = 0;
  system["memoryUsage"] = Json::UInt64(total - std::min(available, total));
  system["memoryTotal"] = Json::UInt64(total);
  system["battery"] = 0.0;
  system["timeZone"] = UtcOffsetText();
  system["screenResolutionWidth"] = record_->screen_x;
  system["screenResolutionHeight"] = record_->screen_y;
  system["graphicDevices"] = sys_info_->GraphicDevices();
  SysInfo::AddDiskSpace("/", &system, "diskSpaceTotal", "diskSpaceFree");
  const std::string program_dir = vesk::platform::ExecutableDir();
  SysInfo::AddDiskSpace(program_dir.empty() ? std::string() : program_dir, &system,
                        "installedDiskSpaceTotal", "installedDiskSpaceFree");
  return system;
}

Json::Value ReportBuilder::BuildCrashSection(ReportKind kind,
                                             const std::string& crash_time,
                                             bool is_handled,
                                             const Json::Value& breadcrumbs) const {
  Json::Value crash(Json::objectValue);
  crash["crashTime"] = crash_time;
  switch (kind) {
    case kMinidump:
      crash["isHandled"] = false;
      crash["dataType"] = "miniDump";
      crash["userNote"] = user_note_;
      crash["data"] = data_;
      crash["breadcrumbs"] = breadcrumbs;
      break;
    case kStacktrace:
      crash["isHandled"] = is_handled;
      crash["dataType"] = "stacktrace";
      crash["data"] = data_;
      crash["breadcrumbs"] = breadcrumbs;
      break;
    case kSampled: {
      crash["isHandled"] = false;
      crash["dataType"] = "(sampled)";
      Json::Value empty(Json::arrayValue);
      empty.append("");
      crash["data"] = empty;
      crash["breadcrumbs"] = Json::Value(Json::arrayValue);
      break;
    }
  }
  crash["log"] = log;
  return crash;
}

std::string ReportBuilder::BuildRunInfoDocument() {
  Json::Value root(Json::objectValue);
  root["app"] = BuildAppSection();
  root["session"] = BuildSessionSection();
  root["os"] = BuildOsSection();
  root["device"] = sys_info_->DeviceText();
  return WriteJson(root);
}

std::string ReportBuilder::BuildCrashDocument(ReportKind kind,
                                              const std::string& crash_time,
                                              bool is_handled,
                                              const Json::Value& breadcrumbs,
                                              bool with_ip_list) {
  Json::Value root(Json::objectValue);
  root["app"] = BuildAppSection();
  root["session"] = BuildSessionSection();
  root["os"] = BuildOsSection();
  root["device"] = sys_info_->DeviceText();
  root["system"] = BuildSystemSection(with_ip_list);
  if (!(game_engine_.isInt() && game_engine_.asInt() == 0))
    root["gameEngine"] = game_engine_;
  root["crash"] = BuildCrashSection(kind, crash_time, is_handled, breadcrumbs);
  return WriteJson(root);
}

}  // namespace hvcr

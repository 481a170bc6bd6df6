// The error-report window as the controller opens it: placed from the agent
// window's corner, uploading with the agent's report settings, and ending
// with the agent.

#include "agent/main_wnd/main_wnd.h"
#include "agent/report/log_report.h"
#include "agent/window/agent_window.h"
#include "agent/window/report_window.h"
#include "common/src/logger.h"

namespace vesk {

void MainWnd::OpenReportWindow() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  // The window is placed from where the agent window is now, also when a
  // report window is already up.
  platform::RECT r;
  platform::GetWindowRect(hwnd_, &r);
  if (!report_window_)
    report_window_ = std::make_unique<window::ReportWindowThread>();
  if (report_window_->open())
    return;
  // The logs go up with the report: what they hold is put on disk first.
  ReopenAllLogs();
  window::ReportWindowHost host;
  host.dpi = window_ ? window_->state().dpi : 96;
  host.anchor_left = r.left;
  host.anchor_top = r.top;
  host.upload = [options = ReportUploadOptions(nullptr)](const std::u16string& description,
                                                         const std::atomic<bool>& cancel) {
    ReportOptions o = options;
    o.description = description;
    o.cancel = &cancel;
    return LogReport(o, false);
  };
  // The notice is shown on the UI thread, where the settings and the
  // notification-area icon live.
  host.on_sent = [hwnd = hwnd_] { rtc::PostMessage(hwnd, kReportSentMessage, 0, 0); };
  if (!report_window_->Start(std::move(host)))
    LOG_MAIN << "Warning: the error-report window could not be started";
}

void MainWnd::StopReportWindow() {
  if (report_window_)
    report_window_->Stop();
}

void MainWnd::ShowReportSentNotice() {
  ShowTrayNotification(u"오류 제보 완료", u"서비스 개선에 도움을 주셔서 감사합니다.");
}

}  // namespace vesk

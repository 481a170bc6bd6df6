#include "common/src/localized_text.h"

#include <atomic>
#include <string>

namespace vesk {
namespace {

// Rows by text id; columns English, Korean, Simplified Chinese, Traditional
// Chinese. Rows 60-65 (help and policy pages) have no Traditional Chinese
// text.
constexpr const char16_t* kTexts[kLocalizedTextCount][kLanguageCount] = {
    /* 0 */ {u"Logging out due to detected activity violating our service implementation policies.",
             u"서비스 운영정책에 위배되는 행동으로 서비스 이용이 제한되어 로그아웃 처리됩니다.",
             u"检测到违反服务运营政策的行为，服务已受限并将注销登录。",
             u"偵測到違反服務營運政策的行為，服務已受限並將登出。"},
    /* 1 */
    {u"Service maintenance currently underway.\nPlease try again later.",
     u"서비스 점검 중입니다.\n잠시 후 다시 시도해주세요", u"服务正在维护中。\n请稍后再试。",
     u"服務正在維護中。\n請稍後再試。"},
    /* 2 */ {u"Connection lost.", u"접속이 끊겼습니다.", u"连接已断开。", u"連線已中斷。"},
    /* 3 */
    {u"To establish a safe connection with the Vesk app and begin streaming, please input the "
     u"verification code.",
     u"Vesk 앱과 연결하기 위해 보안코드를 입력해 주세요.",
     u"为与 Vesk 应用建立安全连接并开始串流，请输入验证码。",
     u"為與 Vesk 應用程式建立安全連線並開始串流，請輸入驗證碼。"},
    /* 4 */ {u"Streaming standby", u"스트리밍 대기", u"串流待机", u"串流待命"},
    /* 5 */ {u"Preparing streaming", u"스트리밍 준비 중", u"正在准备串流", u"正在準備串流"},
    /* 6 */ {u"Streaming now", u"스트리밍 중", u"正在串流", u"正在串流"},
    /* 7 */ {u"Ending streaming", u"스트리밍 종료", u"正在结束串流", u"正在結束串流"},
    /* 8 */ {u"Streaming failed", u"스트리밍 실패", u"串流失败", u"串流失敗"},
    /* 9 */ {u"Back", u"이전", u"返回", u"返回"},
    /* 10 */ {u"Verification code", u"보안코드 입력", u"输入验证码", u"輸入驗證碼"},
    /* 11 */ {u"Confirm", u"확인", u"确认", u"確認"},
    /* 12 */ {u"Code Verification", u"보안코드 인증", u"验证码验证", u"驗證碼驗證"},
    /* 13 */
    {u"Where do I find \r\nthe verification code?", u"보안코드는 어디서 확인하나요?",
     u"在哪里可以找到\r\n验证码？", u"在哪裡可以找到\r\n驗證碼？"},
    /* 14 */ {u"Linked Account", u"연결 계정 관리", u"关联账号", u"連結帳號"},
    /* 15 */
    {u"Manage game launch and streaming permissions\r\nfor other accounts.\r\nFor your security, "
     u"log out or shut down your PC Vesk.\r\nThe connection account list is initialized.",
     u"\r\n다른 계정의 게임 시작, 스트리밍 권한을 관리합니다.\r\nPC Vesk에 로그아웃하면 연결 계정 "
     u"목록이 초기화 됩니다.",
     u"管理其他账号的游戏启动和串流权限。\r\n为了您的安全，请注销或关闭 PC "
     u"Vesk。\r\n关联账号列表将被重置。",
     u"管理其他帳號的遊戲啟動與串流權限。\r\n為了您的安全，請登出或關閉 PC "
     u"Vesk。\r\n連結帳號列表將被重設。"},
    /* 16 */
    {u"1. Install the Vesk app.", u"1. Vesk APP을 설치해 주세요.", u"1. 请安装 Vesk 应用。",
     u"1. 請安裝 Vesk 應用程式。"},
    /* 17 */
    {u"2. You will find the verification code in the Vesk app > security menu.",
     u"2. Vesk APP의 설정> 보안 메뉴에서 보안코드를 확인해 주세요.",
     u"2. 您可以在 Vesk 应用 > 安全菜单中找到验证码。",
     u"2. 您可以在 Vesk 應用程式 > 安全選單中找到驗證碼。"},
    /* 18 */
    {u"You have successfully linked with the Vesk app.", u"Vesk APP과 연결에 성공했습니다.",
     u"已成功与 Vesk 应用关联。", u"已成功與 Vesk 應用程式連結。"},
    /* 19 */
    {u"You can now stream game content.", u"이제 게임을 스트리밍할 수 있습니다.",
     u"现在可以串流游戏内容了。", u"現在可以串流遊戲內容了。"},
    /* 20 */
    {u"The verification code did not match. Please try again.",
     u"보안코드가 일치하지 않습니다. 다시 확인해 주세요.", u"验证码不匹配，请重试。",
     u"驗證碼不符，請重試。"},
    /* 21 */ {u"Notifications", u"알림", u"通知", u"通知"},
    /* 22 */
    {u"There are no new notifications.", u"새로운 알림이 없습니다.", u"没有新通知。",
     u"沒有新通知。"},
    /* 23 */
    {u"The game is minimized and cannot be streamed.\r\nPlease change to full screen or window "
     u"mode.",
     u"게임이 최소화되었어요.\r\n전체화면 또는 창 모드로 변경해 주세요.",
     u"游戏已最小化，无法串流。\r\n请切换到全屏或窗口模式。",
     u"遊戲已最小化，無法串流。\r\n請切換至全螢幕或視窗模式。"},
    /* 24 */
    {u"No linked account", u"연결된 계정이 없습니다.", u"没有关联的账号", u"沒有連結的帳號"},
    /* 25 */ {u"Open Vesk", u"Vesk 열기", u"打开 Vesk", u"開啟 Vesk"},
    /* 26 */ {u"Verification code", u"보안코드", u"验证码", u"驗證碼"},
    /* 27 */ {u"Settings", u"설정", u"设置", u"設定"},
    /* 28 */
    {u"Run Vesk when computer starts", u"컴퓨터를 시작할 때 Vesk 자동 실행", u"开机时运行 Vesk",
     u"開機時執行 Vesk"},
    /* 29 */ {u"Stay signed in", u"로그인 상태 유지", u"保持登录状态", u"保持登入狀態"},
    /* 30 */
    {u"Do you want to stay logged in?", u"로그인 상태를 유지할까요?", u"要保持登录状态吗？",
     u"要保持登入狀態嗎？"},
    /* 31 */
    {u"Use only on your personal PC for privacy.",
     u"개인정보 보호를 위해\r\n개인 PC에서만 이용하세요.", u"为保护隐私，请仅在个人电脑上使用。",
     u"為保護隱私，請僅在個人電腦上使用。"},
    /* 32 */ {u"Keep logged in", u"로그인 유지", u"保持登录", u"保持登入"},
    /* 33 */ {u"Do not keep", u"유지 안 함", u"不保持", u"不保持"},
    /* 34 */ {u"Notifications display", u"알림 표시", u"显示通知", u"顯示通知"},
    /* 35 */ {u"Homepage", u"홈페이지", u"主页", u"首頁"},
    /* 36 */ {u"FAQ", u"FAQ", u"常见问题", u"常見問題"},
    /* 37 */ {u"1:1 Inquiries", u"1:1 문의", u"一对一咨询", u"一對一諮詢"},
    /* 38 */ {u"Open Source License", u"오픈소스 라이선스", u"开源许可", u"開源授權"},
    /* 39 */ {u"Login", u"로그인", u"登录", u"登入"},
    /* 40 */ {u"Log out", u"로그아웃", u"注销", u"登出"},
    /* 41 */ {u"Close", u"종료", u"退出", u"結束"},
    /* 42 */
    {u"Ready to stream.", u"스트리밍이 준비되었습니다.", u"串流已准备就绪。", u"串流已準備就緒。"},
    /* 43 */ {u"Streaming has begun.", u"스트리밍을 시작합니다.", u"串流已开始。", u"串流已開始。"},
    /* 44 */
    {u"Streaming has ended.", u"스트리밍을 종료했습니다.", u"串流已结束。", u"串流已結束。"},
    /* 45 */ {u"An error has occurred.", u"오류가 발생하였습니다.", u"发生错误。", u"發生錯誤。"},
    /* 46 */
    {u"Please make an inquiry with the customer service center if this error continues.",
     u"계속 오류가 발생하는 경우 고객센터에 문의해 주세요.", u"如果错误持续出现，请联系客服中心。",
     u"如果錯誤持續發生，請聯絡客服中心。"},
    /* 47 */
    {u"A new update is available.\r\nAn update is required before using this.",
     u"새로운 업데이트가 있습니다.\r\n업데이트 후 이용해 주세요.",
     u"需要更新至新版本。\r\n请更新后再使用。", u"有新的更新。\r\n請在更新之後使用。"},
    /* 48 */
    {u"Do you want to link your account to Vesk?\r\nYou can play and stream games from the account "
     u"you linked.",
     u"계정을 베스크에 연결하시겠습니까?.\r\n연결한 계정의 게임을 실행하고 스트리밍할 수 있습니다.",
     u"要将您的账号关联到 Vesk 吗？\r\n您可以运行并串流所关联账号的游戏。",
     u"要將您的帳號連結到 Vesk 嗎？\r\n您可以執行並串流所連結帳號的遊戲。"},
    /* 49 */
    {u"Link the currently running game with Vesk?\r\nYou can launch and stream a linked account’s "
     u"games.\r\n\r\nPress OK to open the Linked Account Management page.\r\n",
     u"실행 중인 게임을 베스크에 연결하시겠습니까?\r\n연결한 계정의 게임을 실행하고 스트리밍할 수 "
     u"있습니다.\r\n\r\n'확인'을 누르면 연결 계정 관리 페이지가 실행됩니다.\r\n",
     u"要将正在运行的游戏关联到 Vesk "
     u"吗？\r\n您可以启动并串流所关联账号的游戏。\r\n\r\n按“确认”打开关联账号管理页面。\r\n",
     u"要將正在執行的遊戲連結到 Vesk "
     u"嗎？\r\n您可以啟動並串流所連結帳號的遊戲。\r\n\r\n按「確認」開啟連結帳號管理頁面。\r\n"},
    /* 50 */
    {u"You are signed in to another PC with the same account.\r\nPlease log in again",
     u"동일한 계정으로 다른 PC에 로그인되어 있습니다.\r\n다시 로그인해 주세요.",
     u"您已使用同一账号登录另一台电脑。\r\n请重新登录",
     u"您已使用同一帳號登入另一台電腦。\r\n請重新登入"},
    /* 51 */
    {u"You are signed in to another PC with the same account.\r\nPlease log in again",
     u"다른 PC에서 동일한 계정으로 로그인하여, 로그아웃 처리되었습니다.\r\n본인이 아닌 경우, "
     u"비밀번호를 변경하시고 보안 설정을 확인해 주세요.",
     u"由于同一账号在另一台电脑登录，您已被注销。\r\n如非本人操作，请修改密码并检查安全设置。",
     u"由於同一帳號在另一台電腦登入，您已被登出。\r\n如非本人操作，請變更密碼並檢查安全設定。"},
    /* 52 */
    {u"You have been logged out as a user request.", u"사용자 요청으로 로그아웃 되었습니다.",
     u"已按用户请求注销。", u"已依使用者要求登出。"},
    /* 53 */ {u"Master Account", u"통합계정", u"主账号", u"主帳號"},
    /* 54 */ {u"[Master Account]", u"[통합계정]", u"[主账号]", u"[主帳號]"},
    /* 55 */ {u"Account link successful", u"계정 연결 성공", u"账号关联成功", u"帳號連結成功"},
    /* 56 */ {u"Account not linked", u"계정 연결 취소", u"账号未关联", u"帳號未連結"},
    /* 57 */
    {u"You can launch and stream games in Vesk.", u"게임을 실행하고 스트리밍 할 수 있어요.",
     u"您可以在 Vesk 中启动并串流游戏。", u"您可以在 Vesk 中啟動並串流遊戲。"},
    /* 58 */
    {u"You cannot use Vesk because you did not give account link permission.",
     u"베스크와 계정 연결을 취소했어요.", u"由于您未授予账号关联权限，无法使用 Vesk。",
     u"由於您未授予帳號連結權限，無法使用 Vesk。"},
    /* 59 */
    {u"Cannot access the launcher/game currently running.\r\nPlease recheck and try again.",
     u"실행 중인 런처/게임을 확인할 수 없습니다.\r\n확인 후 다시 시도해 주세요.",
     u"无法访问正在运行的启动器/游戏。\r\n请检查后重试。",
     u"無法存取正在執行的啟動器/遊戲。\r\n請確認後重試。"},
    /* 60 */
    {u"http://127.0.0.1:18080/help/en", u"http://127.0.0.1:18080/help/ko",
     u"http://127.0.0.1:18080/help/zh", u""},
    /* 61 */
    {u"http://127.0.0.1:18080/faq/en", u"http://127.0.0.1:18080/faq/ko",
     u"http://127.0.0.1:18080/faq/zh", u""},
    /* 62 */
    {u"http://127.0.0.1:18080/inquiry/en", u"http://127.0.0.1:18080/inquiry/ko",
     u"http://127.0.0.1:18080/inquiry/zh", u""},
    /* 63 */
    {u"http://127.0.0.1:18080/terms/en", u"http://127.0.0.1:18080/terms/ko",
     u"http://127.0.0.1:18080/terms/zh", u""},
    /* 64 */
    {u"http://127.0.0.1:18080/privacy/en", u"http://127.0.0.1:18080/privacy/ko",
     u"http://127.0.0.1:18080/privacy/zh", u""},
    /* 65 */
    {u"http://127.0.0.1:18080/opensource/en", u"http://127.0.0.1:18080/opensource/ko",
     u"http://127.0.0.1:18080/opensource/zh", u""},
    /* 66 */
    {u"Vesk has been updated. Please restart the game.",
     u"Vesk가 업데이트 되었습니다.\r\n게임을 다시 시작해 주세요.", u"Vesk 已更新，请重新启动游戏。",
     u"Vesk 已更新，請重新啟動遊戲。"},
};

std::atomic<int> g_language{0};

char16_t LowerAscii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i]))
      return false;
  }
  return true;
}

}  // namespace

const char16_t* GetLocalizedText(int id, int language) {
  if (id < 0 || id >= kLocalizedTextCount || language < 0 || language >= kLanguageCount)
    return u"";
  return kTexts[id][language];
}

const char16_t* GetLocalizedText(int id) {
  return GetLocalizedText(id, g_language.load(std::memory_order_relaxed));
}

int LanguageIndexFromLang(std::u16string_view lang) {
  constexpr std::u16string_view kLangs[kLanguageCount] = {u"en-US", u"ko-KR", u"zh-CN", u"zh-TW"};
  for (int i = 0; i < kLanguageCount; ++i) {
    if (EqualsIgnoringCase(lang, kLangs[i]))
      return i;
  }
  return 0;
}

int LanguageIndex() {
  return g_language.load(std::memory_order_relaxed);
}

void SetLanguageIndex(int language) {
  g_language.store(language >= 0 && language < kLanguageCount ? language : 0,
                   std::memory_order_relaxed);
}

}  // namespace vesk

// The main page list of Replikon: builds everything behind the loading window, owns the main
// window's controls, the poll timer and the objects of the running program.
#pragma once
#include <vector>

#include "app/form_about_win.h"
#include "app/form_loading_win.h"
#include "app/form_main_win.h"
#include "app/form_setting_win.h"
#include "common/page.h"
#include "devices/win_message_win.h"

class TclWinDiskDriveOpticalMap;
class clPageDiskToDisk;
class clPageNoDisk;
class TclConfirmDialog;
class TclMainMsgDialog;
class clMainProcessPanel;
class clPageDriveCopyProcess;

class clMainPageList : public clCustomMainPageList {
public:
    explicit clMainPageList(TFormMain* form);
    virtual ~clMainPageList();

    TFormMain* Form = nullptr;

    // ---- Start-up ----------------------------------------------------------------------------
    // Builds the program in its binding order; false ends the program.
    bool Init();

    // Init steps, in order. Each answers false when the step fails.
    bool InitFrame();               // 1. caption removed, size grip IDB_SIZE_GRIP
    void InitLoading();             // 2. loading window, then double-buffered painting
    bool InitLanguageList();        // 3. language tables
    void InitLanguageSetting();     // 4. the language chosen in the settings file
    bool InitMessageDialog();       // 5. the program's message dialog
    bool InitOsCheck();             // 6. the Windows version is supported
    bool InitWindowAndPages();      // 7. BuildWindow, CreatePages, ApplyLanguage
    void InitAboutHeight();         // 8. about window without the logo
    bool InitDeviceObjects();       // 9. device map, dock list, poll timer
    bool InitStartMap();            // 10. device map started
    void InitDeviceEvents();        // 11. arrival/removal handlers bound, first Dispatch
    void InitTrayIcon();            // 12. tray icon
    void InitLanguageAll();         // 13. ApplyLanguageAll
    void InitPollTimer();           // 14. poll tick bound, timer enabled
    void InitMessageHook();         // 15. the message window's messages reach HandleMessage
    void InitActivation();          // 16. activation event := OnFirstActivate
    void InitCommands();            // 17. Setup button and tray menu bound to their commands

    // ---- Window ------------------------------------------------------------------------------
    bool BuildWindow();
    bool BuildBasePart();      // BuildWindow step 4: about/setup windows and header buttons
    bool BuildDialogs();       // BuildWindow step 5: the confirmation dialog
    bool BuildWorkArea();      // BuildWindow step 6: disk boxes, disk picture, menu button
    bool BuildProcessPanel();  // BuildWindow step 7: run icon and progress panel
    void PlaceHeaderButtons();
    bool CreatePages();
    void ApplyLanguage();
    void ApplyLanguageAll();

    // ---- Loading window ----------------------------------------------------------------------
    bool ShowLoading();
    void SetLoadingProgress(int percent);
    void CloseLoading();
    // Every value the loading bar was given, in order (0 first, 100 last).
    std::vector<int> LoadingHistory;

    // ---- Showing and hiding ------------------------------------------------------------------
    void ShowMainWindow();
    void HideToTray();
    void OnFirstActivate(kf::Component* sender);
    // Set before the main form is made: the first activation hides the window in the notification
    // area (the start at log-on) instead of leaving it shown.
    static bool StartInTray;

    // ---- Timer, icons, setup -----------------------------------------------------------------
    void PollTick(kf::Component* sender);
    virtual void OnTimerTick() {}
    void DispatchDevices();
    void SetIconIndex(int index);
    int IconIndex() const { return iconIndex_; }
    void EnableSetup(bool enabled);
    bool HasCurrentPage() const { return CurrentPage != nullptr; }

    // ---- Commands ----------------------------------------------------------------------------
    void AboutCommand(kf::Component* sender);
    void HelpCommand(kf::Component* sender);
    void SetupCommand(kf::Component* sender);
    void MinimizeCommand(kf::Component* sender);
    void OnShowClick(kf::Component* sender);
    void OnTrayMenu(kf::Component* sender);
    void OnExitClick(kf::Component* sender);
    // Exit or closing the window while a clone runs: the Cancel question; Yes ends the program
    // once the clone has ended and shown its message.
    void AskExitDuringClone();

    // A clone in progress keeps the pages alive: Exit chosen meanwhile is carried out when the clone
    // has ended (the progress page reports start and end here).
    void SetCloneRunning(bool running);
    bool IsCloneRunning() const { return cloneRunning_; }
    bool IsExitPending() const { return exitPending_; }

    // ---- Controls of the main window ---------------------------------------------------------
    kf::Shape* TitleBar = nullptr;
    TclResImage* TitleImage = nullptr;
    TclUniLabel* VersionLabel = nullptr;
    TclFormMove* TitleMove = nullptr;
    kf::Shape* BannerBand = nullptr;
    TclResImage* BannerImage = nullptr;
    TclUniLabel* BannerSlogan = nullptr;
    kf::Shape* LeftPanel = nullptr;
    kf::Shape* Separator = nullptr;
    TclHotImageButton* MinimizeButton = nullptr;
    TclHotImageButton* HelpButton = nullptr;
    TclHotImageButton* AboutButton = nullptr;
    TclHotImageButton* SetupButton = nullptr;
    kf::Timer* PollTimer = nullptr;

    // ---- Tray icon ---------------------------------------------------------------------------
    // The tray icon's own message window (owned), made only when the device map has none.
    TclWinMessage* TrayWindow = nullptr;
    void HandleTrayWindowMessage(TclWinMessage* sender, TclMessageRecord& message);
    // Every message of the map's window: the tray icon first, then the page list.
    void DispatchMapMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result) override;
    // The about and setup windows (process-wide AboutForm, SetupForm) and their start-up settings.
    bool BuildAboutAndSetup();
    void UpdateTrayIconImage();

    // ---- Clone: dialogs, run icon, progress panel and page (app/page_clone_win.cpp) ---------
    TclMainMsgDialog* MainMessageDialog = nullptr;  // the program's message dialog
    TclConfirmDialog* ConfirmDialog = nullptr;
    TclResImage* RunIcon = nullptr;
    clMainProcessPanel* ProcessPanel = nullptr;      // owned
    clPageDriveCopyProcess* PageProcess = nullptr;   // owned as a page of the list
    bool CreateMainMessageDialog();  // InitMessageDialog
    bool CreateCloneDialogs();       // BuildDialogs
    bool CreateProcessPanel();       // BuildProcessPanel
    bool CreateProcessPage();        // CreatePages, after the other two pages
    // Click of the Start button: the confirmation, whose Start runs the clone.
    void AskStart();
    void CancelConfirmIfShown(clDisk* disk) override;

    // ---- Pages and device map (app/page_main_win.cpp) ----------------------------------------
    TclWinDiskDriveOpticalMap* DeviceMap = nullptr;
    clPageDiskToDisk* PageDiskToDisk = nullptr;  // owned as a page of the list
    clPageNoDisk* PageNoDisk = nullptr;
    bool CreateMainPages();
    bool CreateDeviceMap();
    bool StartDeviceMap();
    void BindDeviceEvents();
    void BindMessageHook();
    void UnbindMessageHook();
    void DispatchDeviceMap();
    void FreeDeviceObjects();
    void UpdateBoxContext();
    void AssignDockDisks();
    void ShowNoDiskPage() override;
    void ShowDiskToDiskPage() override;
    void ResetPages() override;
    void HideMenuAndRunIcon() override;
    // The menu button's drive icons: the source disk's first, the target disk's second.
    void UpdateMenuButtonIcons();
    // Shown exactly while the disk-to-disk page is current and the current dock can copy by itself.
    void UpdateRunIcon();
    void RefreshDiskBoxes() override;
    void HideAboutLogo() override;
    void ProcessMessages() override;
    void BindPollTick(bool bound) override;
    void RemoveAllDevices() override;
    void HoldDeviceRemovals(bool hold) override;
    void RescanDevices() override;
    clDisk* FindSystemDisk() override;
    void ShowProbeRestoreFault(clDisk* disk) override;

private:
    void Exit();
    bool cloneRunning_ = false;
    bool exitPending_ = false;
    bool exiting_ = false;  // Exit has begun: the tray icon stays removed
    bool activated_ = false;
    bool setupOpen_ = false;
    int iconIndex_ = -1;
};

// Process-wide objects of the main program.
extern clMainPageList* MainPageList;
extern TFormLoading* LoadingForm;
extern TclSetupForm* SetupForm;

// Colours of the main window.
namespace main_window {
constexpr kf::Color kBackground = 0x1A2C01;  // RGB(1,44,26)
constexpr kf::Color kBannerBand = 0x32411B;  // RGB(27,65,50)
constexpr kf::Color kLeftPanel = 0x26370E;   // RGB(14,55,38)
constexpr kf::Color kSeparator = 0x9DA69B;   // RGB(155,166,157)
constexpr kf::Color kLoadingBack = 0x395315; // RGB(21,83,57)
constexpr int kClientWidth = 755;
constexpr int kClientHeight = 577;
constexpr int kMinWidth = 666;
constexpr int kMinHeight = 565;
}  // namespace main_window

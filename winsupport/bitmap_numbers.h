// Resource numbers of the pictures of both programs (bitmap and icon resources of the executables).
// Shared by the code and the resource scripts.
#ifndef KVEX_BITMAP_NUMBERS_H
#define KVEX_BITMAP_NUMBERS_H

// Check box states, from the first: checked, checked disabled, unchecked, unchecked disabled, mixed,
// mixed disabled.
#define IDB_CHECK_CHECKED 21201
#define IDB_CHECK_CHECKED_DISABLED 21202
#define IDB_CHECK_UNCHECKED 21203
#define IDB_CHECK_UNCHECKED_DISABLED 21204
#define IDB_CHECK_MIXED 21205
#define IDB_CHECK_MIXED_DISABLED 21206

// Symbols of the message dialogs.
#define IDB_SYMBOL_INFORMATION 21210
#define IDB_SYMBOL_WARNING 21211
#define IDB_SYMBOL_ERROR 21212
#define IDB_SYMBOL_QUESTION 21213
#define IDB_SYMBOL_WARNING_QUESTION 21214

// Title band of the windows (maker and product).
#define IDB_TITLE 21300

// Main program.
#define IDB_PRODUCT_MARK 21304               // word mark of the confirmation and help windows
#define IDB_ABOUT_PICTURE 21400
#define IDB_SETUP_BUTTON_BRIGHT 21401        // header buttons: bright, plain, green
#define IDB_SETUP_BUTTON 21402
#define IDB_SETUP_BUTTON_GREEN 21403
#define IDB_HELP_BUTTON_BRIGHT 21404
#define IDB_HELP_BUTTON 21405
#define IDB_HELP_BUTTON_GREEN 21406
#define IDB_ABOUT_BUTTON_BRIGHT 21407
#define IDB_ABOUT_BUTTON 21408
#define IDB_ABOUT_BUTTON_GREEN 21409
#define IDB_MINIMIZE_BAR 21410
#define IDB_MINIMIZE_BAR_LIT 21411
#define IDB_BANNER 21420
#define IDB_SIZE_GRIP 21422
#define IDB_DISK_PICTURE 21423               // the disk picture and its three animation frames
#define IDB_DISK_PICTURE_FRAME1 21424
#define IDB_DISK_PICTURE_FRAME2 21425
#define IDB_DISK_PICTURE_FRAME3 21426
#define IDB_MENU_ARROW_LIT 21427            // menu entry of the left panel
#define IDB_MENU_ARROW_DIM 21428
#define IDB_MENU_BAND 21429
#define IDB_RUN_ICON 21430

// Window and tray icons of the main program: no disk, disk to disk, clone running.
#define IDI_NO_DISK 100
#define IDI_DISK_TO_DISK 101
#define IDI_CLONE_RUNNING 102

// Uninstaller (its own pictures under these numbers).
#define IDB_UN_BANNER 21302
#define IDB_UN_STEP_ARROW 21304

#endif  // KVEX_BITMAP_NUMBERS_H

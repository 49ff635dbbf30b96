; Setup program of Replikon: lays down the installation that Uninstall.exe removes.
; makensis -DVERSION=<version> -DVERSION_QUAD=<version in four numbers> -DBINDIR=<folder of the .exe files> -DOUTFILE=<setup file> replikon.nsi
; Options of the built setup: /S silent, /AUTORUN start with Windows, /D=<folder> (last).

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef BINDIR
  !error "BINDIR is not defined"
!endif
!ifndef VERSION_QUAD
  !error "VERSION_QUAD is not defined"
!endif
!ifndef SRCDIR
  !define SRCDIR "."
!endif
!ifndef OUTFILE
  !define OUTFILE "Replikon-Setup-${VERSION}.exe"
!endif

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!define PRODUCT "Replikon"
!define PUBLISHER "KVEX Technology Inc"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define PRODUCT_KEY "Software\KVEX\${PRODUCT}"
; The driver's user list: every product of the maker is listed under the shared driver's key.
!define DRIVER_USED_KEY "Software\KVEX\KVEXURPX\Used"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"
!include "WinMessages.nsh"
!include "WordFunc.nsh"

!ifdef ICON
  !define MUI_ICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_LANGDLL_ALLLANGUAGES
!define MUI_FINISHPAGE_RUN "$INSTDIR\Replikon.exe"

!insertmacro MUI_PAGE_WELCOME
; No description box beside the list (the sections have none): the list takes the page's width, so
; the autorun text stands whole in every language.
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_SHOW DirectoryShow
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

; The eight languages of the program, in the order of its language list.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "TradChinese"
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "Japanese"
!insertmacro MUI_LANGUAGE "Korean"
!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "German"
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_RESERVEFILE_LANGDLL

!include "texts.nsh"

Var LangCode

; ---- Checks ---------------------------------------------------------------------------------------

; Pushes 1 when $INSTDIR is an absolute path below a local drive letter ("C:\..."), else 0.
Function IsLocalFolder
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $1 0
  StrCpy $0 $INSTDIR 3
  ${If} $0 != ""
    StrCpy $0 $INSTDIR 1 1
    ${If} $0 == ":"
      StrCpy $0 $INSTDIR 1 2
      ${If} $0 == "\"
        StrLen $0 $INSTDIR
        ${If} $0 > 3
          ; A drive letter, and the drive is a fixed (local) one.
          StrCpy $0 $INSTDIR 3
          System::Call 'kernel32::GetDriveType(t r0) i .r0'
          ${If} $0 == 3
            StrCpy $1 1
          ${EndIf}
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ; No relative parts and no characters that no Windows path holds.
  ${If} $1 == 1
    StrLen $2 $INSTDIR
    StrCpy $0 0
    ${DoWhile} $0 < $2
      StrCpy $3 $INSTDIR 1 $0
      ${If} $3 == "/"
      ${OrIf} $3 == "*"
      ${OrIf} $3 == "?"
      ${OrIf} $3 == '"'
      ${OrIf} $3 == "<"
      ${OrIf} $3 == ">"
      ${OrIf} $3 == "|"
        StrCpy $1 0
      ${EndIf}
      ${If} $0 > 2
      ${AndIf} $3 == ":"
        StrCpy $1 0
      ${EndIf}
      IntOp $0 $0 + 1
    ${Loop}
    StrCpy $0 "$INSTDIR\"
    Push $0
    Call HasDotPart
    Pop $0
    ${If} $0 == 1
      StrCpy $1 0
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Exch $1
  Exch
  Pop $0
FunctionEnd

; Pushes 1 when the path on the stack (ending in a backslash) holds a "." or ".." part.
Function HasDotPart
  Exch $0
  Push $1
  Push $2
  StrCpy $2 0
  ${WordFind} "$0" "\.\" "E#" $1
  ${IfNot} ${Errors}
    StrCpy $2 1
  ${EndIf}
  ClearErrors
  ${WordFind} "$0" "\..\" "E#" $1
  ${IfNot} ${Errors}
    StrCpy $2 1
  ${EndIf}
  ClearErrors
  StrCpy $0 $2
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Var DirIntro

; The folder page's text at its top; a refused folder replaces it with the reason.
Function DirectoryShow
  FindWindow $0 "#32770" "" $HWNDPARENT
  GetDlgItem $0 $0 1006
  System::Call 'user32::GetWindowText(p r0, t .r1, i ${NSIS_MAX_STRLEN}) i'
  StrCpy $DirIntro $1
  Call .onVerifyInstDir
FunctionEnd

Function .onVerifyInstDir
  Call IsLocalFolder
  Pop $0
  FindWindow $1 "#32770" "" $HWNDPARENT
  GetDlgItem $1 $1 1006
  ${If} $0 != 1
    ${If} $1 != 0
      SendMessage $1 ${WM_SETTEXT} 0 "STR:$(MsgFolderRefused)"
    ${EndIf}
    Abort
  ${EndIf}
  ${If} $1 != 0
  ${AndIf} $DirIntro != ""
    SendMessage $1 ${WM_SETTEXT} 0 "STR:$DirIntro"
  ${EndIf}
FunctionEnd

; Closes a running Replikon through its window, as the uninstaller does: up to 20 requests about a
; second apart; then the user may retry or give up.
Function CloseRunningProgram
  retry:
  StrCpy $1 0
  ${Do}
    FindWindow $0 "TApplication" "${PRODUCT}"
    ${If} $0 == 0
      Return
    ${EndIf}
    System::Call 'user32::IsIconic(p r0) i .r2'
    ${If} $2 <> 0
      ShowWindow $0 ${SW_RESTORE}
    ${EndIf}
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=1000
    Sleep 1000
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 20
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(MsgStillRunning)" /SD IDCANCEL IDRETRY retry
  SetErrorLevel 3
  Quit
FunctionEnd

; Gives the local group of users full access to the folder on the stack, by its well-known
; identifier (the group's name differs between languages of Windows); Windows XP's tool knows
; only names. Failures are not reported, as in the program.
Function GrantUsersAccess
  Exch $0
  Push $1
  nsExec::Exec '"$SYSDIR\icacls.exe" "$0" /grant *S-1-5-32-545:(OI)(CI)F'
  Pop $1
  ${If} $1 != 0
    nsExec::Exec '"$SYSDIR\cacls.exe" "$0" /E /G Users:F'
    Pop $1
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; ---- Sections -------------------------------------------------------------------------------------

Section "$(SecMain)" SecMain
  SectionIn RO

  Call IsLocalFolder
  Pop $0
  ${If} $0 != 1
    MessageBox MB_OK|MB_ICONSTOP "$(MsgBadFolder)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}

  Call CloseRunningProgram

  SetShellVarContext all

  ; The highest folder of the install path that is missing now: the uninstall removes it, and the
  ; folders between it and the install folder, once they are empty. An upgrade into the existing
  ; folder keeps the earlier record.
  StrCpy $0 $INSTDIR
  StrCpy $1 ""
  ${Do}
    ${If} ${FileExists} "$0\*.*"
      ${Break}
    ${EndIf}
    StrCpy $1 $0
    ${GetParent} $0 $0
  ${LoopUntil} $0 == ""
  ${If} $1 != ""
    WriteRegStr HKLM "${PRODUCT_KEY}" "CreatedFolder" "$1"
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${BINDIR}\Replikon.exe"
  File "${BINDIR}\Uninstall.exe"
  File "${SRCDIR}\Info.Ini"
  File "${SRCDIR}\InfoENG.Ini"
  File "${SRCDIR}\InfoCHT.Ini"
  File "${SRCDIR}\InfoCHS.Ini"
  File "${SRCDIR}\InfoJPN.Ini"
  File "${SRCDIR}\InfoKOR.Ini"
  File "${SRCDIR}\InfoFRA.Ini"
  File "${SRCDIR}\InfoDEU.Ini"
  File "${SRCDIR}\InfoRUS.Ini"
  File "${SRCDIR}\Replikon.htm"
  File "${SRCDIR}\ReplikonCHT.htm"
  File "${SRCDIR}\ReplikonCHS.htm"
  File "${SRCDIR}\ReplikonJPN.htm"
  File "${SRCDIR}\ReplikonKOR.htm"
  File "${SRCDIR}\ReplikonFRA.htm"
  File "${SRCDIR}\ReplikonDEU.htm"
  File "${SRCDIR}\ReplikonRUS.htm"

  ; The settings folder, writable by every user of the computer, as Replikon prepares it. An
  ; upgrade keeps the settings file; a first install stores the language chosen here.
  CreateDirectory "$APPDATA\KVEX\${PRODUCT}"
  Push "$APPDATA\KVEX"
  Call GrantUsersAccess
  Push "$APPDATA\KVEX\${PRODUCT}"
  Call GrantUsersAccess
  ${IfNot} ${FileExists} "$APPDATA\KVEX\${PRODUCT}\${PRODUCT}.ini"
  ${AndIfNot} ${Silent}
    WriteINIStr "$APPDATA\KVEX\${PRODUCT}\${PRODUCT}.ini" "Display" "Lang" "$LangCode"
  ${EndIf}

  ; Start menu.
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.LNK" "$INSTDIR\Replikon.exe" "" "$INSTDIR\Replikon.exe" 0
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall.LNK" "$INSTDIR\Uninstall.exe" "" "$INSTDIR\Uninstall.exe" 0

  ; Registry.
  WriteRegStr HKLM "${PRODUCT_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${PRODUCT_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${DRIVER_USED_KEY}" "${PRODUCT}" ""
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Replikon.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Autorun as the setting window makes it: the installed program sets it itself, so that the log-on
; task (where Windows has UAC) or the start-up shortcut (elsewhere) has one definition, the program's.
Section /o "$(SecAutorun)" SecAutorun
  ExecWait '"$INSTDIR\Replikon.exe" /autorun on' $0
  ${If} $0 != 0
    DetailPrint "Replikon /autorun on: $0"
  ${EndIf}
SectionEnd

; Autorun not chosen (also when it was unticked on an upgrade): neither task nor shortcut.
Section "-AutorunOff"
  ${IfNot} ${SectionIsSelected} ${SecAutorun}
    ExecWait '"$INSTDIR\Replikon.exe" /autorun off' $0
  ${EndIf}
SectionEnd

; ---- Start ----------------------------------------------------------------------------------------

Function .onInit
  ${IfNot} ${Silent}
    !insertmacro MUI_LANGDLL_DISPLAY
  ${EndIf}

  ; The program's code of the chosen language.
  ${Select} $LANGUAGE
    ${Case} ${LANG_TRADCHINESE}
      StrCpy $LangCode "CHT"
    ${Case} ${LANG_SIMPCHINESE}
      StrCpy $LangCode "CHS"
    ${Case} ${LANG_JAPANESE}
      StrCpy $LangCode "JPN"
    ${Case} ${LANG_KOREAN}
      StrCpy $LangCode "KOR"
    ${Case} ${LANG_FRENCH}
      StrCpy $LangCode "FRA"
    ${Case} ${LANG_GERMAN}
      StrCpy $LangCode "DEU"
    ${Case} ${LANG_RUSSIAN}
      StrCpy $LangCode "RUS"
    ${CaseElse}
      StrCpy $LangCode "ENG"
  ${EndSelect}

  ; A folder given with /D= that the setup itself would put aside for the default one is refused
  ; like any other folder that is not an absolute local path.
  ; The setup's own copy of the command line ends before /D=; the process's one is whole. (The
  ; error flag is cleared by every test of it, hence the result in $2.)
  System::Call 'kernel32::GetCommandLine() t .r1'
  StrCpy $2 ""
  ClearErrors
  ${WordFind} "$1" " /D=" "E-1}" $0
  IfErrors +2
    StrCpy $2 $0
  ${If} $2 == ""
    ; Quoted as a whole ("/D=C:\My Folder"), as some launchers pass it.
    ClearErrors
    ${WordFind} "$1" ' "/D=' "E-1}" $0
    IfErrors +2
      StrCpy $2 $0
    StrCpy $0 $2 1 -1
    ${If} $0 == '"'
      StrCpy $2 $2 -1
    ${EndIf}
  ${EndIf}
  ${If} $2 != ""
    StrCpy $INSTDIR $2
  ${EndIf}
  ClearErrors
  Call IsLocalFolder
  Pop $0
  ${If} $0 != 1
    MessageBox MB_OK|MB_ICONSTOP "$(MsgBadFolder)" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}

  ; An earlier installation: its folder (InstallDirRegKey) and its autorun choice are kept.
  ; The program itself tells whether autorun is on (task or shortcut).
  SetShellVarContext all
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "${BINDIR}\Replikon.exe"
  ExecWait '"$PLUGINSDIR\Replikon.exe" /autorun query' $0
  Delete "$PLUGINSDIR\Replikon.exe"
  ${If} $0 == 1
    !insertmacro SelectSection ${SecAutorun}
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/AUTORUN" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecAutorun}
  ${EndIf}
FunctionEnd

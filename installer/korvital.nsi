; The per-user installer of the Korvi-Tal launcher (installer/make.sh runs makensis on it).
;   KT_SETTINGS  the settings written by the build (settings.nsh): KT_VERSION, KT_PUBLISHER,
;                KT_COPYRIGHT, KT_EXE (the windowed launcher), KT_ICON
;   KT_CONFIG    optional: the operator's launcher.json, installed beside the launcher
;   KT_OUTDIR    where KorviTal-Setup-VERSION.exe is written
;   KT_WIZARD_BMP  the welcome and finish pages' picture (installer/wizard.bmp)
; Both the installer and the uninstaller take /S; the uninstaller also /PURGE (the launcher's data
; goes too, as when "Xóa cả dữ liệu của launcher" is ticked).
Unicode true
Target amd64-unicode
!include "${KT_SETTINGS}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvi-Tal"

Name "Korvi-Tal"
OutFile "${KT_OUTDIR}/KorviTal-Setup-${KT_VERSION}.exe"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Korvi-Tal"
; An earlier installation is replaced where it is.
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText "Korvi-Tal ${KT_VERSION}"
; The launcher's own font, which has every Vietnamese letter (the older dialog font may lack some).
SetFont "Segoe UI" 9

!define MUI_ICON "${KT_ICON}"
!define MUI_UNICON "${KT_ICON}"
; The welcome and finish pages' picture (164 x 314): the sign-in window's background with the
; icon, made with ImageMagick from cmd/launcher/game/skin/login-background.png and launcher.ico.
!define MUI_WELCOMEFINISHPAGE_BITMAP "${KT_WIZARD_BMP}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\KorviTal.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Chạy Korvi-Tal"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_SHOW finishShow
!insertmacro MUI_PAGE_FINISH

UninstPage custom un.optionsPage un.optionsLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Vietnamese"

VIProductVersion "${KT_VERSION}.0"
VIFileVersion "${KT_VERSION}.0"
VIAddVersionKey /LANG=${LANG_VIETNAMESE} "ProductName" "Korvi-Tal"
VIAddVersionKey /LANG=${LANG_VIETNAMESE} "FileDescription" "Trình cài đặt Korvi-Tal"
VIAddVersionKey /LANG=${LANG_VIETNAMESE} "CompanyName" "${KT_PUBLISHER}"
VIAddVersionKey /LANG=${LANG_VIETNAMESE} "LegalCopyright" "${KT_COPYRIGHT}"
VIAddVersionKey /LANG=${LANG_VIETNAMESE} "FileVersion" "${KT_VERSION}"
VIAddVersionKey /LANG=${LANG_VIETNAMESE} "ProductVersion" "${KT_VERSION}"

; The finish page's "Chạy Korvi-Tal" half as tall again: at its own height a dot below a letter is cut.
Function finishShow
  System::Call "*(i, i, i, i) p .r1"
  System::Call "user32::GetWindowRect(p $mui.FinishPage.Run, p r1)"
  System::Call "*$1(i .r2, i .r3, i .r4, i .r5)"
  System::Free $1
  IntOp $4 $4 - $2
  IntOp $5 $5 - $3
  IntOp $5 $5 * 3
  IntOp $5 $5 / 2
  System::Call "user32::SetWindowPos(p $mui.FinishPage.Run, p 0, i 0, i 0, i r4, i r5, i 0x16)"
FunctionEnd

; Waits until the launcher in $INSTDIR is not running: a running program cannot be opened for
; writing. The player is asked to close it; in silent mode, or when the player gives up, the run
; ends with exit status 2 and nothing replaced or removed.
!macro KT_LAUNCHER_CLOSED un
Function ${un}launcherClosed
  ${IfNot} ${FileExists} "$INSTDIR\KorviTal.exe"
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileOpen $0 "$INSTDIR\KorviTal.exe" a
    ${IfNot} ${Errors}
      FileClose $0
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Korvi-Tal đang chạy. Hãy đóng launcher rồi thử lại." /SD IDCANCEL IDRETRY retry
    DetailPrint "Korvi-Tal đang chạy: hãy đóng launcher rồi chạy lại."
    SetErrorLevel 2
    Abort "Korvi-Tal đang chạy: hãy đóng launcher rồi chạy lại."
    retry:
  ${Loop}
FunctionEnd
!macroend
!insertmacro KT_LAUNCHER_CLOSED ""
!insertmacro KT_LAUNCHER_CLOSED "un."

Section "Korvi-Tal" secProgram
  SectionIn RO
  Call launcherClosed
  SetOutPath "$INSTDIR"
  File "/oname=KorviTal.exe" "${KT_EXE}"
!ifdef KT_CONFIG
  File "/oname=launcher.json" "${KT_CONFIG}"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Korvi-Tal.lnk" "$INSTDIR\KorviTal.exe" "" "$INSTDIR\KorviTal.exe" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Korvi-Tal"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${KT_VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${KT_PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\KorviTal.exe,0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

Section "Lối tắt trên màn hình nền" secDesktop
  CreateShortcut "$DESKTOP\Korvi-Tal.lnk" "$INSTDIR\KorviTal.exe" "" "$INSTDIR\KorviTal.exe" 0
SectionEnd

; The uninstaller.

Var removeData
Var removeDataBox

Function un.onInit
  StrCpy $removeData 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    StrCpy $removeData 1
  ${EndIf}
FunctionEnd

Function un.optionsPage
  !insertmacro MUI_HEADER_TEXT "Gỡ bỏ Korvi-Tal" "Gỡ bỏ Korvi-Tal khỏi máy tính của bạn."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "Korvi-Tal sẽ được gỡ bỏ khỏi thư mục sau. Nhấn “Gỡ bỏ” để bắt đầu."
  Pop $0
  ${NSD_CreateText} 0 28u 100% 12u "$INSTDIR"
  Pop $0
  SendMessage $0 ${EM_SETREADONLY} 1 0
  ${NSD_CreateCheckbox} 0 56u 100% 12u "Xóa cả dữ liệu của launcher"
  Pop $removeDataBox
  ${If} $removeData == 1
    ${NSD_Check} $removeDataBox
  ${EndIf}
  ${NSD_CreateLabel} 12u 70u -12u 36u \
    "Lịch sử tài khoản, Flash Player đã tải về và dữ liệu của trang launcher. Nếu không chọn, chúng được giữ lại cho lần cài đặt sau."
  Pop $0
  GetDlgItem $0 $HWNDPARENT 1
  SendMessage $0 ${WM_SETTEXT} 0 "STR:$(^UninstallBtn)"
  nsDialogs::Show
FunctionEnd

Function un.optionsLeave
  ${NSD_GetState} $removeDataBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $removeData 1
  ${Else}
    StrCpy $removeData 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.launcherClosed
  ; Only the installer's own files: the folder itself goes only when nothing else is left in it.
  Delete "$INSTDIR\KorviTal.exe"
  Delete "$INSTDIR\launcher.json"
  Delete "$SMPROGRAMS\Korvi-Tal.lnk"
  Delete "$DESKTOP\Korvi-Tal.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
  ; The launcher's data: the account history and the web view's data (Korvi-Tal-Launcher), the
  ; projector it downloaded (Korvina).
  ${If} $removeData == 1
  ${AndIf} "$LOCALAPPDATA" != ""
    RMDir /r "$LOCALAPPDATA\Korvi-Tal-Launcher"
    RMDir /r "$LOCALAPPDATA\Korvina"
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd

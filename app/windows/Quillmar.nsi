; The Windows installer: Quillmar.exe and quillmar-render.exe in Program Files\Quillmar, the VST3 bundle in
; Common Files\VST3, a Start-menu shortcut and an uninstaller in the system's list of installed programs.
; Built by the `installer` target of the Windows cross build (makensis runs on the build machine), which
; passes every path and the version:
;
;   makensis -DVERSION=1.2.3 -DOUT_FILE=... -DAPP_EXE=... -DRENDER_EXE=... -DVST3_BINARY=... \
;            -DLICENCE_FILE=... -DMAKER_URL=... Quillmar.nsi
;
; It runs interactively (welcome, licence, folder, progress, finish) or silently with /S; installing over an
; earlier version replaces its files in the folder it was installed to. Neither the installer nor the
; uninstaller touches the user's settings in %APPDATA%\Quillmar. Both refuse to go on while Quillmar
; runs: a running program's file cannot be opened for writing on Windows (nor under Wine), which is the
; test; a silent run then ends with exit code 2 and changes nothing.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define PRODUCT "Quillmar"
!define PUBLISHER "Kelpstone"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmar"
!define VST3_DIR "$COMMONFILES64\VST3\Quillmar.vst3"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An upgrade goes where the earlier version is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${LICENCE_FILE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_WELCOME
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "${PRODUCT} has been uninstalled"
!define MUI_FINISHPAGE_TEXT "${PRODUCT} has been removed from your computer.$\r$\n$\r$\nYour settings (devices, instances, window position) are kept in %APPDATA%\${PRODUCT}; delete that folder to remove them as well.$\r$\n$\r$\nClick Finish to close this wizard."
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "English"

; Sets $0 to 1 when the program at the given path runs (its file cannot be opened for writing), else 0.
!macro QM_IS_RUNNING PATH
    StrCpy $0 0
    ${If} ${FileExists} "${PATH}"
        ClearErrors
        FileOpen $1 "${PATH}" a
        ${If} ${Errors}
            StrCpy $0 1
        ${Else}
            FileClose $1
        ${EndIf}
    ${EndIf}
!macroend

!macro QM_REFUSE_WHILE_RUNNING PATH VERB
    !insertmacro QM_IS_RUNNING "${PATH}"
    ${If} $0 == 1
        MessageBox MB_OK|MB_ICONEXCLAMATION "${PRODUCT} is running. Close it first, then ${VERB} again." /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}
!macroend

Function .onInit
    SetShellVarContext all
    SetRegView 64
    ; The folder of an earlier version (InstallDirRegKey) is known only now.
    !insertmacro QM_REFUSE_WHILE_RUNNING "$INSTDIR\Quillmar.exe" "install"
FunctionEnd

Section "Quillmar" SecMain
    SectionIn RO
    SetShellVarContext all
    SetRegView 64
    ; The folder may have changed on the folder page.
    !insertmacro QM_REFUSE_WHILE_RUNNING "$INSTDIR\Quillmar.exe" "install"

    SetOutPath "$INSTDIR"
    File "/oname=Quillmar.exe" "${APP_EXE}"
    File "/oname=quillmar-render.exe" "${RENDER_EXE}"
    WriteUninstaller "$INSTDIR\Uninstall.exe"

    SetOutPath "${VST3_DIR}\Contents\x86_64-win"
    File "/oname=Quillmar.vst3" "${VST3_BINARY}"

    SetOutPath "$INSTDIR"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\Quillmar.exe" "" "$INSTDIR\Quillmar.exe" 0

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "${MAKER_URL}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Quillmar.exe,0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ; In KiB, as the list of installed programs shows it: the program folder and the plugin bundle.
    ${GetSize} "$INSTDIR" "/S=0K" $2 $3 $4
    ${GetSize} "${VST3_DIR}" "/S=0K" $5 $3 $4
    IntOp $2 $2 + $5
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $2
SectionEnd

Function un.onInit
    SetShellVarContext all
    SetRegView 64
    !insertmacro QM_REFUSE_WHILE_RUNNING "$INSTDIR\Quillmar.exe" "uninstall"
FunctionEnd

; Removes exactly what the installer put there; the folders only when nothing else is left in them.
Section "Uninstall"
    SetShellVarContext all
    SetRegView 64
    !insertmacro QM_REFUSE_WHILE_RUNNING "$INSTDIR\Quillmar.exe" "uninstall"

    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    Delete "${VST3_DIR}\Contents\x86_64-win\Quillmar.vst3"
    RMDir "${VST3_DIR}\Contents\x86_64-win"
    RMDir "${VST3_DIR}\Contents"
    RMDir "${VST3_DIR}"
    Delete "$INSTDIR\Quillmar.exe"
    Delete "$INSTDIR\quillmar-render.exe"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    DetailPrint "Your settings in %APPDATA%\${PRODUCT} are kept."
SectionEnd
